// The app's host-agent entry against a scripted program: what a missing or incomplete service
// configuration does, the two events the program forwards from the host service, and the stop
// proof's time limit.
#include <QTcpServer>
#include <QtTest>

#include "app/clock.h"

#include "app/host_agent.h"
#include "app/host_channel.h"
#include "app/native.h"
#include "app/unattended.h"
#include "common/codec.h"
#include "common/messenger.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_host_program.h"
#include "tests/support/scripted_host.h"

using zorv::HostChannel;
using zorv::NativeHost;
using zorv::codec::Value;
using zorv::test::awaitTask;
using zorv::test::FakeHostProgram;
using Answer = FakeHostProgram::Answer;

Q_DECLARE_METATYPE(Answer)

namespace {

struct Rig : zorv::test::ScriptedHost {
    Rig() { program.script("agent.exit", Answer::value(nullptr)); }
    ~Rig() { NativeHost::setChannel(nullptr); }
    std::size_t exits() const { return program.callsOf("agent.exit").size(); }
};

const Value kConfiguration = {{"server", "http://127.0.0.1:9"},
                              {"deviceId", "00000000-0000-4000-8000-000000000001"},
                              {"display", ""}};

}  // namespace

class TestHostAgentApp : public QObject {
    Q_OBJECT

private slots:
    void startWithoutAWholeConfiguration_data() {
        QTest::addColumn<Answer>("answer");
        QTest::addColumn<int>("exits");
        QTest::newRow("null") << Answer::value(nullptr) << 1;
        QTest::newRow("error") << Answer::error("X", "no") << 1;
        QTest::newRow("not implemented") << Answer::notImplemented() << 1;
        Value noDisplay = kConfiguration;
        noDisplay.erase("display");
        QTest::newRow("no display") << Answer::value(noDisplay) << 1;
        Value numberServer = kConfiguration;
        numberServer["server"] = 5;
        QTest::newRow("server not a text") << Answer::value(numberServer) << 1;
        // An empty display text is still a display.
        QTest::newRow("whole") << Answer::value(kConfiguration) << 0;
    }
    void startWithoutAWholeConfiguration() {
        QFETCH(Answer, answer);
        QFETCH(int, exits);
        Rig rig;
        rig.program.script("host.serviceConfiguration", answer);
        std::unique_ptr<zorv::HostAgent> agent;  // goes before the rig's channel
        awaitTask(zorv::runHostAgent(&rig.channel, &agent));
        QCOMPARE(int(rig.exits()), exits);
    }

    void serviceEvents() {
        Rig rig;
        rig.program.script("host.serviceConfiguration", Answer::value(kConfiguration));
        rig.program.script("host.sessionEnd", Answer::value(nullptr));
        std::unique_ptr<zorv::HostAgent> agent;  // goes before the rig's channel
        awaitTask(zorv::runHostAgent(&rig.channel, &agent));
        QCOMPARE(int(rig.exits()), 0);

        // No session held: nothing to end, answered with null.
        auto reply = awaitTask(rig.program.callApp("agent.sessionClosed", nullptr));
        QVERIFY(reply.isSuccess() && reply.value.is_null());
        QVERIFY(rig.program.callsOf("host.sessionEnd").empty());

        reply = awaitTask(rig.program.callApp("agent.stop", nullptr));
        QVERIFY(reply.isSuccess() && reply.value.is_null());
        QCOMPARE(int(rig.exits()), 1);
        // A second stop does nothing.
        reply = awaitTask(rig.program.callApp("agent.stop", nullptr));
        QVERIFY(reply.isSuccess());
        QCOMPARE(int(rig.exits()), 1);
    }

    // A server that takes the connection and never answers: the stop waits for its stop proof
    // at most 6 s, then the program is told to exit.
    void stopProofWaitedForAtMostSixSeconds() {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        zorv::ManualClock clock;
        zorv::ClockOverride installed(clock);
        Rig rig;
        Value configuration = kConfiguration;
        configuration["server"] = "http://127.0.0.1:" + std::to_string(silent.serverPort());
        rig.program.script("host.serviceConfiguration", Answer::value(configuration));
        std::unique_ptr<zorv::HostAgent> agent;  // goes before the rig's channel
        awaitTask(zorv::runHostAgent(&rig.channel, &agent));
        QSignalSpy connections(&silent, &QTcpServer::newConnection);
        auto stopped = rig.program.callApp("agent.stop", nullptr);
        // The proof's first step reached the server.
        QTRY_VERIFY(connections.count() > 0);
        clock.advance(zorv::HostAgent::kStopProofMs - 1);
        QTest::qWait(100);
        QCOMPARE(int(rig.exits()), 0);
        clock.advance(1);
        QTRY_COMPARE(int(rig.exits()), 1);
        const auto reply = awaitTask(std::move(stopped));
        QVERIFY(reply.isSuccess());
    }
};

QTEST_GUILESS_MAIN(TestHostAgentApp)
#include "tst_host_agent_app.moc"
