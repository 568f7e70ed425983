// Held modifiers between a real host and a real viewer session: the two cross a real data
// channel (two peer connections in this process), the host's program end is scripted and time
// is virtual. The viewer holds Control on the host; then each event that ends what the host
// has pressed comes, and neither side may go on holding: the host forgets the key at once, and
// the viewer lets go at its next renewal at the latest.
#include <QtTest>

#include <functional>

#include "app/api.h"
#include "app/host_channel.h"
#include "app/native.h"
#include "app/remote_session.h"
#include "app/session_modifier_holds.h"
#include "common/json.h"
#include "common/messenger.h"
#include "webrtc/media.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_host_program.h"
#include "tests/support/local_channels.h"

using Json = nlohmann::ordered_json;
using zorv::RemoteSession;
using zorv::test::FakeHostProgram;
using Answer = FakeHostProgram::Answer;

namespace zorv {

struct AgentTestAccess {
    static void setControl(RemoteSession& s, bool on) { s._setControl(on); }
    static void bind(RemoteSession& s, webrtc::DataChannel* channel) { s._bindData(channel); }
    static void connectionState(RemoteSession& s, webrtc::PeerState state) {
        s._handleConnectionState(state);
    }
};

}  // namespace zorv

using Access = zorv::AgentTestAccess;
using SessionHolds = zorv::SessionModifierHolds;

namespace {

std::string str(const Json& value, const char* key) {
    return zorv::json::string(value, key).value_or("");
}

// Host and viewer past approval with control on, each bound to one end of the channel.
struct Rig {
    zorv::ManualClock clock;
    zorv::ClockOverride use{clock};
    zorv::MessengerPair pair{zorv::test::eventLoopPost()};
    FakeHostProgram program{pair.programEnd()};
    zorv::HostChannel hostChannel{pair.appEnd()};
    std::unique_ptr<RemoteSession> host;
    std::unique_ptr<RemoteSession> viewer;
    // How the program answers each "input"; by default it takes everything.
    std::function<Answer(const Json&)> input = [](const Json&) { return Answer::value(nullptr); };

    Rig(zorv::Api& api, zorv::webrtc::DataChannel* hostEnd, zorv::webrtc::DataChannel* viewerEnd) {
        zorv::NativeHost::setChannel(&hostChannel);
        program.respond("input", [this](const Json& packet) { return input(packet); });
        for (const char* method : {"releaseInput", "release", "authorize"})
            program.script(method, Answer::value(nullptr));
        program.script("permissions", Answer::value(Json{{"input", true}}));
        host = std::make_unique<RemoteSession>(api, true);
        viewer = std::make_unique<RemoteSession>(api, false);
        for (RemoteSession* s : {host.get(), viewer.get()}) {
            s->approved = true;
            s->connected = true;
            s->status = "Connected";
        }
        // A shared screen that may be controlled: holds need one.
        host->captureStream.push_back(
            new zorv::webrtc::MediaTrack(zorv::webrtc::TrackSource::testVideo(64, 48), host.get()));
        host->captureControllable = true;
        Access::bind(*host, hostEnd);
        Access::bind(*viewer, viewerEnd);
        Access::setControl(*host, true);
        Access::setControl(*viewer, true);
    }
    ~Rig() {
        // The channel outlives these sessions: the next case binds it again.
        for (RemoteSession* s : {host.get(), viewer.get()}) {
            if (s->dataChannel)
                s->dataChannel->disconnect(s);
            s->dataChannel = nullptr;
        }
        host.reset();
        viewer.reset();
        zorv::NativeHost::setChannel(nullptr);
    }

    bool pressed(const char* key) const {
        for (const auto& call : program.callsOf("input"))
            if (str(call.arguments, "key") == key &&
                zorv::json::boolean(call.arguments, "down") == true)
                return true;
        return false;
    }
};

using Event = std::function<void(Rig&)>;

// An input of the viewer's that the program refuses with `code`.
Event refusedInput(Json packet, std::string code) {
    return [packet, code](Rig& r) {
        const std::string action = str(packet, "action");
        r.input = [action, code](const Json& p) {
            if (str(p, "action") == action)
                return Answer::error(code, "refused");
            return Answer::value(nullptr);
        };
        QVERIFY(r.viewer->send(packet));
    };
}

const Json kClick{{"type", "input"}, {"action", "pointer"}, {"phase", "down"},
                  {"x", 0.5},        {"y", 0.5},           {"button", 0}};

}  // namespace

Q_DECLARE_METATYPE(Event)

class TestSessionModifierHolds : public QObject {
    Q_OBJECT

    zorv::Api api{std::string("http://127.0.0.1:9")};
    std::unique_ptr<zorv::test::LocalChannels> channels;

private slots:
    void initTestCase() {
        channels = std::make_unique<zorv::test::LocalChannels>();
        QVERIFY2(channels->open(), "the two local peer connections did not open a channel");
    }
    void cleanupTestCase() { channels.reset(); }

    void nothingStaysHeld_data() {
        QTest::addColumn<Event>("event");
        QTest::addColumn<bool>("hostMeetsIt");
        QTest::newRow("control turned off on the host") << Event([](Rig& r) {
            zorv::async::spawn(r.host->setControl(false), "control off");
            Access::setControl(*r.viewer, false);  // as the server relays it
        }) << true;
        QTest::newRow("blocked input retried") << Event([](Rig& r) {
            r.host->inputIssue = zorv::NativeInputIssue::blocked;
            QVERIFY(r.viewer->send(Json{{"type", "input.probe"}, {"id", 5}, {"retryInput", true}}));
        }) << true;
        QTest::newRow("chord the program refuses")
            << refusedInput(Json{{"type", "input"}, {"action", "chord"},
                                 {"keys", Json::array({"ControlLeft", "KeyC"})}},
                            "INPUT_FAILED")
            << true;
        QTest::newRow("elevated window in front")
            << refusedInput(kClick, "FOREGROUND_ELEVATED") << true;
        QTest::newRow("click refused, the viewer may retry") << Event([](Rig& r) {
            r.host->peerControlRecovery = true;
            refusedInput(kClick, "INPUT_REJECTED")(r);
        }) << true;
        QTest::newRow("connection lost") << Event([](Rig& r) {
            Access::connectionState(*r.host, zorv::webrtc::PeerState::Disconnected);
            Access::connectionState(*r.viewer, zorv::webrtc::PeerState::Disconnected);
        }) << true;
        QTest::newRow("release sent while the channel cannot carry it") << Event([](Rig& r) {
            r.viewer->connected = false;
            QVERIFY(!r.viewer->send(Json{{"type", "input.release"}}));
        }) << false;
        QTest::newRow("probe answers input blocked") << Event([](Rig& r) {
            r.viewer->probeId = 7;
            r.viewer->probeSentAt = r.clock.nowMs();
            QVERIFY(r.host->send(Json{{"type", "input.probe.result"}, {"id", 7},
                                      {"available", false}, {"issue", "blocked"}}));
        }) << false;
    }

    void nothingStaysHeld() {
        QFETCH(Event, event);
        QFETCH(bool, hostMeetsIt);
        Rig r(api, channels->first(), channels->second());
        QVERIFY(QTest::qWaitFor([&] { return r.viewer->canHoldHostModifiers(); }, 20'000));
        r.viewer->toggleHostModifier("ControlLeft");
        QVERIFY(QTest::qWaitFor(
            [&] {
                return r.host->modifierHolds().held() ==
                           zorv::SessionModifierHolds::Keys{"ControlLeft"} &&
                       r.pressed("ControlLeft");
            },
            10'000));
        QVERIFY(r.viewer->isHostModifierHeld("ControlLeft"));
        const std::size_t inputsBefore = r.program.callsOf("input").size();

        event(r);
        if (QTest::currentTestFailed())
            return;
        // Virtual time stands still here: no renewal and no deadline of the hold ends it.
        if (hostMeetsIt) {
            QTRY_VERIFY_WITH_TIMEOUT(r.host->modifierHolds().held().empty(), 5'000);
            QCOMPARE(r.host->modifierHolds().activeTicket(), std::int64_t(0));
            // The viewer's next renewal is answered "held" false.
            r.clock.advance(SessionHolds::kRenewMs);
            QTRY_VERIFY_WITH_TIMEOUT(!r.viewer->hasHostModifierHolds(), 5'000);
            QTest::qWait(300);
            const auto inputs = r.program.callsOf("input");
            for (std::size_t i = inputsBefore; i < inputs.size(); ++i)
                QVERIFY2(str(inputs[i].arguments, "key") != "ControlLeft",
                         inputs[i].arguments.dump().c_str());
        } else {
            QTRY_VERIFY_WITH_TIMEOUT(!r.viewer->hasHostModifierHolds(), 5'000);
            // No renewal comes any more: the host lets go by its own deadline.
            r.clock.advance(SessionHolds::kDeadlineMs);
            QTRY_VERIFY_WITH_TIMEOUT(r.host->modifierHolds().held().empty(), 5'000);
        }
    }
};

QTEST_MAIN(TestSessionModifierHolds)
#include "tst_session_modifier_holds.moc"
