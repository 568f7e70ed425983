// The viewer's media leg against a host that sends its screen over a second connection. The
// session itself is two real probes; the test plays the host's leg: a zorv-webrtc-peer makes the
// leg's offer, the host's probe announces the leg on the verified data channel, and the test
// trades the offer, the answer and the candidates through the server's relay.
#include "tests/support/session_harness.h"
#include "webrtc/sdp.h"

namespace {

// Both cases use this one id for the announcement and for the messages pushed through the relay,
// since the viewer ties them together by it.
const std::string kLegId = "0123456789abcdef0123456789abcdef";

// One zorv-webrtc-peer and its JSON lines.
class LegPeer {
public:
    ~LegPeer() {
        // Closing the peer's input tells it no more commands will come. One that is still running
        // after five seconds is killed, so a hung peer can't outlive its test.
        process_.closeWriteChannel();
        if (!process_.waitForFinished(5'000))
            process_.kill();
    }
    bool start() {
        process_.setProgram(QStringLiteral(ZORV_WEBRTC_PEER));
        process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Connected before the start so that no early output is missed. Errors are forwarded to
        // the test's own error stream, which keeps them out of the lines parsed here.
        QObject::connect(&process_, &QProcess::readyReadStandardOutput, [this] { read(); });
        process_.start();
        return process_.waitForStarted(10'000);
    }
    void send(const Json& command) {
        // The newline ends the command. QProcess buffers the write and passes it on while the
        // event loop runs, so callers must keep waiting through the loop.
        process_.write(QByteArray::fromStdString(command.dump() + "\n"));
    }
    bool saw(const std::string& event) const {
        for (const Json& e : events)
            if (text(e, "event") == event)
                return true;
        return false;
    }
    // Events in order of arrival. Entries are only appended, so an index into the list stays valid
    // between two looks.
    std::vector<Json> events;

private:
    void read() {
        // Output comes in chunks that may cut a line in two. After one whole line and the start of
        // a second, one event is stored and the cut part stays in the buffer until its newline
        // arrives. Lines that aren't JSON objects are dropped.
        buffer_ += process_.readAllStandardOutput();
        for (int at = buffer_.indexOf('\n'); at >= 0; at = buffer_.indexOf('\n')) {
            if (auto v = zorv::json::tryParse(buffer_.left(at).toStdString()); v && v->is_object())
                events.push_back(*v);
            // The newline goes too. If it stayed, the next search would find it at 0 and the loop
            // would never end.
            buffer_.remove(0, at + 1);
        }
    }
    QProcess process_;
    QByteArray buffer_;
};

// A leg peer with a picture and a channel, and its first offer.
std::unique_ptr<LegPeer> legWithPicture(std::string* offer) {
    auto leg = std::make_unique<LegPeer>();
    if (!leg->start())
        return nullptr;
    // As the offerer this peer makes the offer itself. The picture is added before the channel is
    // opened, because the caller expects video in the first offer.
    leg->send(Json{{"cmd", "init"}, {"role", "offerer"}});
    leg->send(Json{{"cmd", "add-track"}, {"source", "video"}, {"width", 320}, {"height", 180},
                   {"fps", 15}});
    leg->send(Json{{"cmd", "open"}, {"label", "leg"}});
    QElapsedTimer clock;
    clock.start();
    // The wait below runs the event loop, which is what fills the events. With no offer in 20
    // seconds the result is null and the string is left untouched.
    while (clock.elapsed() < 20'000) {
        for (const Json& e : leg->events)
            if (text(e, "event") == "signal" && text(e["msg"], "type") == "offer") {
                *offer = text(e["msg"], "sdp");
                return leg;
            }
        QTest::qWait(100);
    }
    return nullptr;
}

}  // namespace

class TestSessionMediaLeg : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;
    // Set by connectPair, which must succeed before anything is pushed to the viewer.
    std::string sessionId;

    bool connectPair(Probe& host, Probe& viewer) {
        host.start({QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                    QStringLiteral("host"), QStringLiteral("--token"),
                    QString::fromStdString(server->token("acc-owner")),
                    QStringLiteral("--loopback")});
        // The host goes first, because the joiner can start only with the code and passcode this
        // event carries.
        auto code = host.waitEvent("code", kLong);
        if (!code)
            return false;
        viewer.start({QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                      QStringLiteral("joiner"), QStringLiteral("--code"),
                      spaced(text(*code, "code")), QStringLiteral("--passcode"),
                      QString::fromStdString(text(*code, "passcode")), QStringLiteral("--name"),
                      QStringLiteral("Viewer"), QStringLiteral("--loopback")});
        auto waiting = host.waitFor(
            [](const Json& e) { return text(e, "event") == "status" && e.contains("sessionId"); },
            kLong);
        if (!waiting)
            return false;
        sessionId = text(*waiting, "sessionId");
        // Both ends being connected isn't enough: the leg is announced on the verified channel, so
        // the host's confirmation is awaited too.
        return host.waitStatus("Connected", kLong) && viewer.waitStatus("Connected", kLong) &&
               host.waitEvent("confirmed", kLong);
    }

    void pushToViewer(const Json& message) {
        server->call("POST", QStringLiteral("/_test/signalling/push"),
                     Json{{"session", sessionId}, {"side", "viewer"}, {"message", message}});
    }

    void announce(Probe& host, const std::string& fingerprint) {
        // This goes through the host's probe and not the relay, so the viewer learns the keys by
        // another way than the offer they are checked against.
        host.send(QString::fromStdString(
            "raw " + Json{{"type", "media.leg"}, {"legId", kLegId}, {"fingerprint", fingerprint}}
                         .dump()));
    }

private slots:
    void init() {
        server = std::make_unique<Server>();
        QVERIFY(server->start());
    }

    void cleanup() { server.reset(); }

    void legWithTheAnnouncedKeysShowsTheScreen() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer));

        std::string offer;
        auto legPeer = legWithPicture(&offer);
        QVERIFY(legPeer);
        // The first offer carries the picture added just before it.
        QVERIFY2(offer.find("m=video") != std::string::npos, offer.c_str());
        LegPeer& leg = *legPeer;
        const auto fingerprint = zorv::webrtc::sdpFingerprint(QString::fromStdString(offer));
        QVERIFY2(fingerprint, offer.c_str());

        announce(host, fingerprint->toStdString());
        // The announcement and the offer travel by different ways and could overtake each other,
        // so the offer is held back until the viewer's state names the leg.
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                auto state = viewer.state();
                return state && text((*state)["media"], "mediaLegId") == kLegId;
            }(),
            20'000);
        // From here on the viewer counts the leg's frames only.
        const int legFrom = viewer.count();
        pushToViewer(Json{{"type", "offer"}, {"leg", "media"}, {"legId", kLegId}, {"sdp", offer}});
        pushToViewer(Json{{"type", "media.state"}, {"legId", kLegId}, {"state", "started"}});
        // Looks only at events from legFrom on, with a time limit of 0. A missing count is taken
        // as 0, and 5 decoded frames are too few where 6 are enough.
        auto legFrames = [&] {
            return viewer.waitFor(
                [](const Json& e) {
                    return text(e, "event") == "frames" &&
                           zorv::json::integer(e, "decoded").value_or(0) > 5;
                },
                0, legFrom);
        };

        // The viewer's answer and candidates come back through the relay, tagged with the leg;
        // the leg's own candidates go to the viewer the same way.
        std::size_t seen = 0;
        // Starting at 0 also passes on candidates the leg found before this loop began.
        std::size_t sent = 0;
        bool answered = false;
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < kLong) {
            const Json relayed = server->call("GET", QStringLiteral("/_test/signalling/relayed"));
            // With three entries handled and five in the list, this round takes the fourth and
            // fifth. An answer that isn't a list is skipped and asked for again next round.
            for (; relayed.is_array() && seen < relayed.size(); ++seen) {
                const Json& entry = relayed[seen];
                const Json& m = entry["message"];
                if (text(entry, "from") != "viewer" || text(m, "leg") != "media")
                    continue;
                QCOMPARE(text(m, "legId"), kLegId);
                if (text(m, "type") == "answer")
                    answered = true;
                // The peer's own signals carry no leg tags, so they are taken off here and put on
                // again for the way back.
                Json plain = m;
                plain.erase("leg");
                plain.erase("legId");
                leg.send(Json{{"cmd", "signal"}, {"msg", plain}});
            }
            for (; sent < leg.events.size(); ++sent) {
                const Json& e = leg.events[sent];
                // The offer is a signal as well, but it was pushed already and must not go twice.
                if (text(e, "event") != "signal" || text(e["msg"], "type") != "ice")
                    continue;
                Json ice = e["msg"];
                ice["leg"] = "media";
                ice["legId"] = kLegId;
                pushToViewer(ice);
            }
            if (answered && legFrames())
                break;
            QTest::qWait(200);
        }
        QVERIFY(answered);
        QVERIFY(viewer.waitFor(
            [](const Json& e) {
                return text(e, "event") == "peer-screen" && text(e, "state") == "sharing";
            },
            kLong));
        // Checked again because the loop also ends when its time runs out.
        QVERIFY(legFrames());

        pushToViewer(Json{{"type", "media.state"}, {"legId", kLegId}, {"state", "finished"}});
        QVERIFY(viewer.waitFor(
            [](const Json& e) {
                return text(e, "event") == "peer-screen" && text(e, "state") == "stopped";
            },
            kLong));
        // The end of the leg must leave the session's own connection standing.
        auto after = viewer.state();
        QVERIFY(after);
        QCOMPARE(text(*after, "status"), std::string("Connected"));
    }

    void legWithOtherKeysEndsTheSession() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer));
        std::string offer;
        // Its keys are not the announced ones.
        auto legPeer = legWithPicture(&offer);
        QVERIFY(legPeer);
        // The announcement names other keys than the offer carries.
        std::string other = "sha-256 ";
        // Gives 32 pairs with 31 colons between them, the shape of a SHA-256 fingerprint, so only
        // the value differs from the offer's.
        for (int i = 0; i < 32; ++i)
            other += (i ? ":" : "") + std::string("AB");
        announce(host, other);
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                auto state = viewer.state();
                return state && text((*state)["media"], "mediaLegId") == kLegId;
            }(),
            20'000);
        // An offer for another leg is ignored; the announced one with other keys ends it.
        pushToViewer(Json{{"type", "offer"}, {"leg", "media"}, {"legId", std::string(32, 'f')},
                          {"sdp", offer}});
        // That nothing happens can't be awaited, so the viewer gets a second in which to end
        // wrongly. The next offer differs only in its leg id.
        QTest::qWait(1'000);
        QVERIFY(!viewer.sawStatus("Ended"));
        pushToViewer(Json{{"type", "offer"}, {"leg", "media"}, {"legId", kLegId}, {"sdp", offer}});
        QVERIFY(viewer.waitStatus("Ended", kLong));
        auto ended = viewer.waitEvent("ended", kLong);
        QVERIFY(ended);
        QCOMPARE(text(*ended, "lastError"),
                 std::string("The shared screen came with keys the other device did not announce."));
        QVERIFY(host.waitStatus("Ended", kLong));
    }
};

QTEST_GUILESS_MAIN(TestSessionMediaLeg)
#include "tst_session_media_leg_e2e.moc"
