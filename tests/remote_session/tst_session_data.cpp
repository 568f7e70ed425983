// The session's data-channel dispatcher on the real RemoteSession, fed text messages as the
// bound channel would hand them over: the size cap, the kinds of JSON that are dropped, the
// back-pressure, the gates of approval, connection and role, chat, annotations, and the
// viewer's reading of the host's announcements.
#include <QtTest>

#include "app/api.h"
#include "app/remote_session.h"
#include "app/session_model.h"

using Json = nlohmann::ordered_json;
using zorv::RemoteSession;

namespace {

// The ordered JSON type keeps keys as written and dump() adds no spaces, so a message's length can
// be worked out exactly, which the size-cap test relies on.
QString message(const Json& value) {
    return QString::fromStdString(value.dump());
}

// A session past approval and connected, as the dispatcher sees it once the peer is up.
std::unique_ptr<RemoteSession> live(zorv::Api& api, bool host,
                                    RemoteSession::Options options = RemoteSession::Options{}) {
    // Only the flags are set and live binds no channel, so tests push messages in through
    // receiveMessage. A test closes a single gate by clearing approved or connected afterwards.
    auto session = std::make_unique<RemoteSession>(api, host, options);
    session->approved = true;
    session->connected = true;
    session->status = "Connected";
    return session;
}

}  // namespace

// Qt Test runs the private slots as tests, and a slot ending in _data fills the table for the test
// it is named after. The Api is shared between tests, but each test builds its own sessions, so
// chat, queue counts and gates never carry over from one to the next.
class TestSessionData : public QObject {
    Q_OBJECT
    zorv::Api api{std::string("http://127.0.0.1:9")};

private slots:
    void textLimitAndShapes() {
        auto session = live(api, false);
        // Exactly 40000 UTF-16 units is read; one more is dropped unread.
        Json chat{{"type", "chat"}, {"text", "fits"}, {"pad", ""}};
        // Measured with an empty pad, this is the fixed cost of the message: 38 units here. Each
        // 'x' then adds exactly one unit, so a pad of 39962 lands on the limit.
        const int base = int(message(chat).size());
        chat["pad"] = std::string(std::size_t(RemoteSession::kMaxPeerText - base), 'x');
        QCOMPARE(int(message(chat).size()), RemoteSession::kMaxPeerText);
        session->receiveMessage(message(chat));
        QCOMPARE(int(session->chat.size()), 1);
        // The new text is four characters longer and the pad grows by four, so this message is
        // 40008 units. The chat list must stay at one entry.
        chat["text"] = "too long";
        chat["pad"] = chat["pad"].get<std::string>() + "xxxx";
        session->receiveMessage(message(chat));
        QCOMPARE(int(session->chat.size()), 1);
        // Arrays, strings and broken JSON are dropped.
        session->receiveMessage(QStringLiteral(R"([{"type":"chat","text":"a"}])"));
        // This is valid JSON, but its top level is a string, so there is no type to look up. The
        // next message breaks off in the middle and must fail to parse without an exception
        // reaching the caller.
        session->receiveMessage(QStringLiteral(R"("chat")"));
        session->receiveMessage(QStringLiteral(R"({"type":"chat","text":)"));
        QCOMPARE(int(session->chat.size()), 1);
        // The counter moves only with chat that was taken in, so the dropped messages must leave
        // it at 1 as well.
        QCOMPARE(session->receivedChatCount, 1);
    }

    void chatAndAnnotations() {
        auto session = live(api, true);
        // An empty text still makes a chat entry. It is the only one of these three that does:
        // 2001 characters are over the text limit, and a number is not converted to text.
        session->receiveMessage(message(Json{{"type", "chat"}, {"text", ""}}));
        session->receiveMessage(message(Json{{"type", "chat"}, {"text", std::string(2001, 'a')}}));
        session->receiveMessage(message(Json{{"type", "chat"}, {"text", 5}}));
        QCOMPARE(int(session->chat.size()), 1);
        QCOMPARE(session->chat.front().mine, false);
        for (int i = 0; i < 500; ++i)
            session->receiveMessage(message(Json{{"type", "chat"}, {"text", std::to_string(i)}}));
        // Together with the empty entry, 501 messages were taken in. The list stops at its limit
        // by dropping from the front, so the newest 500 stay, from "0" to "499".
        QCOMPARE(session->chat.size(), RemoteSession::kMaxChat);
        QCOMPARE(session->chat.front().text, std::string("0"));  // the empty one went first

        // A message that cannot leave is not shown as sent.
        const auto before = session->chat.size();
        QVERIFY(!session->message("  hello  "));
        QCOMPARE(session->chat.size(), before);

        // The edge value 1.0 is still inside the range, while 1.01 is outside. The coordinate
        // "0.5" is refused because strings are not read as numbers.
        session->receiveMessage(message(Json{{"type", "annotation"}, {"x", 1.0}, {"y", 0}}));
        session->receiveMessage(message(Json{{"type", "annotation"}, {"x", 1.01}, {"y", 0}}));
        session->receiveMessage(message(Json{{"type", "annotation"}, {"x", "0.5"}, {"y", 0}}));
        // Written by hand because a double cannot hold 1e400, and dump() would write an infinite
        // value as null, which would test something else.
        session->receiveMessage(QStringLiteral(R"({"type":"annotation","x":1e400,"y":0})"));
        QCOMPARE(int(session->annotations.size()), 1);
        for (int i = 0; i < 300; ++i)
            session->receiveMessage(message(Json{{"type", "annotation"}, {"x", 0.5}, {"y", i / 1000.0}}));
        QCOMPARE(session->annotations.size(), RemoteSession::kMaxAnnotations);
        // The loop's second point has y 0.001, so a front of 0.0 shows that no more than the
        // single oldest point was dropped to stay within the limit.
        QCOMPARE(session->annotations.front()[1], 0.0);
        session->receiveMessage(message(Json{{"type", "annotation.clear"}}));
        QVERIFY(session->annotations.empty());
    }

    void backPressure() {
        auto session = live(api, false);
        // The count is set by hand to stand for a backlog. Reaching the thin mark is already
        // enough to drop annotations while chat still passes; reaching the full mark drops chat
        // too.
        session->pendingPeerMessages = RemoteSession::kPeerQueueThin;
        session->receiveMessage(message(Json{{"type", "annotation"}, {"x", 0.5}, {"y", 0.5}}));
        QVERIFY(session->annotations.empty());  // the high-rate kind goes first
        session->receiveMessage(message(Json{{"type", "chat"}, {"text", "kept"}}));
        QCOMPARE(int(session->chat.size()), 1);
        session->pendingPeerMessages = RemoteSession::kPeerQueueFull;
        session->receiveMessage(message(Json{{"type", "chat"}, {"text", "dropped"}}));
        QCOMPARE(int(session->chat.size()), 1);
    }

    void gates() {
        // Not approved: nothing is handled.
        auto waiting = live(api, false);
        // Connected stays true here, so approval alone must stop the message.
        waiting->approved = false;
        waiting->receiveMessage(message(Json{{"type", "chat"}, {"text", "a"}}));
        QVERIFY(waiting->chat.empty());

        // Not connected: only the announcements that need no connection.
        auto offline = live(api, false);
        offline->connected = false;
        offline->receiveMessage(message(Json{{"type", "chat"}, {"text", "a"}}));
        // This announcement is taken without a connection, so the viewer can know what the host's
        // input supports before the session is up. The chat sent just before it must still be
        // refused.
        offline->receiveMessage(
            message(Json{{"type", "input.capabilities"}, {"platform", "windows"}, {"keyChords", true}}));
        QVERIFY(offline->chat.empty());
        QVERIFY(offline->peerKeyChords);

        // A privileged host takes input kinds only.
        RemoteSession::Options privileged;
        privileged.privilegedHost = true;
        auto agent = live(api, true, privileged);
        agent->receiveMessage(message(Json{{"type", "chat"}, {"text", "a"}}));
        agent->receiveMessage(message(Json{{"type", "file.offer"}, {"id", "1"}}));
        QVERIFY(agent->chat.empty());

        // A host hears the viewer's control recovery before anything else.
        auto host = live(api, true);
        // The flag controlRecovery is a boolean, whereas sessionActions arrives as the number 1
        // and is kept as a plain yes.
        host->receiveMessage(message(
            Json{{"type", "viewer.capabilities"}, {"controlRecovery", true}, {"sessionActions", 1}}));
        QVERIFY(host->peerControlRecovery);
        QVERIFY(host->peerSessionActions);
        // A host without control drops input before it is queued.
        host->receiveMessage(message(
            Json{{"type", "input"}, {"action", "pointer"}, {"phase", "move"}, {"x", 0}, {"y", 0}}));
        // A count of zero shows the input was refused before it could take a place in the queue,
        // so a viewer without control cannot fill it.
        QCOMPARE(host->pendingPeerMessages, 0);
        // Viewer kinds reaching a host change nothing.
        host->receiveMessage(message(Json{{"type", "control.denied"}}));
        QVERIFY(!host->controlRequestDenied);
    }

    // The messages leave out the type, which the test adds. Platform and acceptsText use "" and -1
    // for values the session leaves unset.
    void inputCapabilities_data() {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QString>("platform");
        QTest::addColumn<int>("acceptsText");  // -1 none
        QTest::addColumn<bool>("secureAttention");
        // With no text field the answer depends on the platform: Windows is taken to accept text
        // and Android is not. An explicit false wins over the Windows default.
        QTest::newRow("windows without text") << QByteArray(R"({"platform":"windows"})") << "windows" << 1 << false;
        QTest::newRow("text false") << QByteArray(R"({"platform":"windows","text":false})") << "windows" << 0 << false;
        QTest::newRow("android without text") << QByteArray(R"({"platform":"android"})") << "android" << 0 << false;
        QTest::newRow("sas on windows") << QByteArray(R"({"platform":"windows","secureAttention":true})") << "windows" << 1 << true;
        // Secure attention is honoured for Windows only, so the flag is ignored here while the
        // rest of the message is still used.
        QTest::newRow("sas elsewhere") << QByteArray(R"({"platform":"macos","secureAttention":true})") << "macos" << 1 << false;
        // An unknown platform voids the whole announcement: even the explicit text:true leaves
        // acceptsText unset.
        QTest::newRow("unknown platform") << QByteArray(R"({"platform":"beos","text":true})") << "" << -1 << false;
    }
    void inputCapabilities() {
        QFETCH(QByteArray, message);
        QFETCH(QString, platform);
        QFETCH(int, acceptsText);
        QFETCH(bool, secureAttention);
        auto session = live(api, false);
        Json value = Json::parse(message.toStdString());
        value["type"] = "input.capabilities";
        // The fetched QByteArray named message hides the helper function, so the global qualifier
        // is needed to reach it.
        session->receiveMessage(::message(value));
        QCOMPARE(QString::fromStdString(session->peerPlatform.value_or("")), platform);
        QCOMPARE(session->peerAcceptsText ? int(*session->peerAcceptsText) : -1, acceptsText);
        QCOMPARE(session->peerSecureAttention, secureAttention);
    }

    void qualityState() {
        auto session = live(api, false);
        session->receiveMessage(message(Json{{"type", "quality.state"}, {"value", "Balanced"}, {"effective", "Balanced"}}));
        QCOMPARE(session->qualityPreset, std::string("Balanced"));
        QCOMPARE(session->effectiveQuality, std::string("Balanced"));
        // Auto is a choice, not a quality that can be in effect, so the preset changes while the
        // effective quality keeps the last real value, Balanced.
        session->receiveMessage(message(Json{{"type", "quality.state"}, {"value", "Auto"}, {"effective", "Auto"}}));
        QCOMPARE(session->qualityPreset, std::string("Auto"));
        QCOMPARE(session->effectiveQuality, std::string("Balanced"));
        // An effective value of the wrong type is replaced by the preset, so both become "Data
        // saver". The unknown "Ultra" that follows changes neither.
        session->receiveMessage(message(Json{{"type", "quality.state"}, {"value", "Data saver"}, {"effective", 3}}));
        QCOMPARE(session->effectiveQuality, std::string("Data saver"));
        session->receiveMessage(message(Json{{"type", "quality.state"}, {"value", "Ultra"}, {"effective", "Ultra"}}));
        QCOMPARE(session->qualityPreset, std::string("Data saver"));
        // A viewer asks only for the four presets.
        session->requestQuality("Ultra");
        QCOMPARE(session->qualityPreset, std::string("Data saver"));
    }

    void viewerIssuesAndDesktop() {
        auto session = live(api, false);
        // Set by hand to show that news of unavailable input also ends a control request still
        // waiting for its answer.
        session->controlRequestPending = true;
        // When both are given, the reason decides the issue rather than the general "blocked". An
        // elevated window also rules out a retry from the viewer.
        session->receiveMessage(message(Json{{"type", "input.unavailable"}, {"issue", "blocked"}, {"reason", "elevatedWindow"}}));
        QVERIFY(session->inputIssue == zorv::NativeInputIssue::elevatedWindow);
        QVERIFY(!session->controlRequestPending);
        QVERIFY(!session->canRetryNativeInput());
        // An all-clear lifts the issue only if it names the same reason; otherwise one cause
        // ending would hide another that still holds.
        session->receiveMessage(message(Json{{"type", "input.available"}, {"reason", "other"}}));
        QVERIFY(session->inputIssue.has_value());
        session->receiveMessage(message(Json{{"type", "input.available"}, {"reason", "elevatedWindow"}}));
        QVERIFY(!session->inputIssue);

        session->receiveMessage(message(Json{{"type", "input.unavailable"}, {"issue", "locked"}}));
        session->controlPathBlocked = true;
        session->receiveMessage(message(Json{{"type", "desktop.availability"}, {"available", false}}));
        QVERIFY(session->desktopAvailable == false);
        // A value that is not a boolean is ignored, so the earlier false stands.
        session->receiveMessage(message(Json{{"type", "desktop.availability"}, {"available", "yes"}}));
        QVERIFY(session->desktopAvailable == false);
        // The desktop coming back clears both the "locked" issue and the blocked control path,
        // without a separate input.available.
        session->receiveMessage(message(Json{{"type", "desktop.availability"}, {"available", true}}));
        QVERIFY(session->desktopAvailable == true);
        QVERIFY(!session->inputIssue);
        QVERIFY(!session->controlPathBlocked);

        // A probe answer only for the probe outstanding.
        session->probeId = 4;
        session->probeSentAt = 1;
        // Id 3 does not match the outstanding probe 4, so a late answer cannot block the path. The
        // matching answer blocks it, records the issue and clears probeSentAt, which ends the
        // wait.
        session->receiveMessage(message(Json{{"type", "input.probe.result"}, {"id", 3}, {"available", false}}));
        QVERIFY(!session->controlPathBlocked);
        session->receiveMessage(message(Json{{"type", "input.probe.result"}, {"id", 4}, {"available", false}, {"issue", "locked"}}));
        QVERIFY(session->controlPathBlocked);
        QVERIFY(session->inputIssue == zorv::NativeInputIssue::locked);
        QVERIFY(!session->probeSentAt);
    }

    // The screen's model reads the viewer's display list, its requests and the sound switch
    // from the engine itself.
    void viewerModelFollowsTheEngine() {
        auto session = live(api, false);
        // The model holds a plain pointer to the session. Declared after it, the model is
        // destroyed first and never outlives what it points to.
        zorv::RemoteSessionModel model(session.get());
        QSignalSpy changes(&model, &zorv::SessionModel::changed);
        QCOMPARE(model.remoteDisplayRevision(), 0);
        QVERIFY(model.remoteDisplayNames().empty());
        QVERIFY(!model.selectedDisplay());

        // This announcement carries only a count. The names, revision and selection arrive with
        // display.access.
        session->receiveMessage(message(Json{{"type", "display.available"}, {"count", 3}}));
        QCOMPARE(model.remoteDisplayCount(), 3);
        session->receiveMessage(message(Json{{"type", "display.access"},
                                             {"count", 2},
                                             {"names", {"Left", "Right"}},
                                             {"revision", 7},
                                             {"selected", 1}}));
        // The extra parentheses keep the preprocessor from splitting the braced list at its comma
        // into two macro arguments.
        QCOMPARE(model.remoteDisplayNames(), (std::vector<std::string>{"Left", "Right"}));
        QCOMPARE(model.remoteDisplayRevision(), 7);
        QCOMPARE(model.selectedDisplay(), std::optional<int>(1));

        session->displayRequestPending = true;
        QVERIFY(model.displayRequestPending());
        session->receiveMessage(message(Json{{"type", "display.denied"}}));
        QVERIFY(!model.displayRequestPending());
        QVERIFY(model.displayRequestDenied());
        // Earlier messages may have raised the signal already, so the test counts from here and
        // expects exactly one more from the clear.
        const int before = int(changes.count());
        model.clearDisplayRequestDenied();
        QVERIFY(!session->displayRequestDenied);
        QCOMPARE(int(changes.count()), before + 1);

        // Written on the session with no signal raised; the model must read it through rather than
        // keep a copy.
        session->inputResetGeneration = 4;
        QCOMPARE(model.inputResetGeneration(), 4);

        QVERIFY(!model.remoteAudioMuted());
        model.setRemoteAudioMuted(true);
        QVERIFY(session->remoteAudioMuted);
        QVERIFY(model.remoteAudioMuted());
        model.setRemoteAudioMuted(false);
        QVERIFY(!model.remoteAudioMuted());
    }
};

// The Q_OBJECT class is defined in this source file, so its generated moc code has to be included
// after it, or the test would not link.
QTEST_MAIN(TestSessionData)
#include "tst_session_data.moc"
