// The pure rules of the session's file offers, calls, recording consent and media leg, on the
// real RemoteSession fed messages as its bound channel would hand them over, in virtual time:
// which offers make a row, how rows change state on cancels, receipts and time-outs, the
// history limit, the call phases and their timers, and the media leg's announcement and the
// peer screen it gives.
#include <QtTest>

#include "app/api.h"
#include "app/clock.h"
#include "app/remote_session.h"
#include "webrtc/sdp.h"

using Json = nlohmann::ordered_json;
using zorv::CallNotice;
using zorv::CallPhase;
using zorv::RemoteSession;
using zorv::ShareProofState;
using zorv::Transfer;

namespace {

// The flags are set directly instead of going through approval and connection, and each caller
// owns the session it gets.
std::unique_ptr<RemoteSession> live(zorv::Api& api, bool host) {
    auto session = std::make_unique<RemoteSession>(api, host);
    session->approved = true;
    session->connected = true;
    session->status = "Connected";
    return session;
}

// Goes through text rather than handing over the JSON value, so the dispatcher's own parsing is
// exercised too.
void feed(RemoteSession& session, const Json& message) {
    session.receiveMessage(QString::fromStdString(message.dump()));
}

// Gives a 32-character id whose last character is the digit n, so id('c', 3) is 31 times 'c' and
// then '3'. Keep n between 0 and 9; anything above leaves the digits.
std::string id(char c, int n = 0) {
    std::string out(32, c);
    out[31] = char('0' + n);
    return out;
}

// Puts a row straight into the list, past the checks on file.offer, so a test can start from any
// state. The row lives on the heap, so the returned reference survives the list growing, but not
// the row being removed.
Transfer& addRow(RemoteSession& session, const std::string& rowId, bool incoming,
                 const std::string& state) {
    auto row = std::make_unique<Transfer>();
    row->id = rowId;
    row->name = "f.bin";
    row->size = 10;
    row->incoming = incoming;
    row->state = state;
    session.transfers.push_back(std::move(row));
    return *session.transfers.back();
}

}  // namespace

// Tests that depend on time declare a ManualClock, then a ClockOverride, then the session. The
// session therefore starts its timers on virtual time and is destroyed before the override and the
// clock. Time moves only through advance(), so waits of minutes run at once.
class TestSessionFiles : public QObject {
    Q_OBJECT
    zorv::Api api{std::string("http://127.0.0.1:9")};

private slots:
    void offerChecks_data() {
        QTest::addColumn<QString>("offer");
        QTest::addColumn<QString>("state");  // empty: no row
        const std::string good = id('a');
        // The offer is stored as its JSON text, since that is also the form receiveMessage takes.
        auto row = [](const char* name, const Json& offer, const char* state) {
            QTest::newRow(name) << QString::fromStdString(offer.dump()) << QString(state);
        };
        // A size of 0 is allowed, so an empty file can be offered.
        row("valid", Json{{"type", "file.offer"}, {"id", good}, {"name", "a.txt"}, {"size", 0}},
            "offered");
        // 10 × 1024 × 1024 × 1024 is 10737418240, and the limit itself is still accepted. The next
        // row is one byte over and leaves no row behind.
        row("exactly 10 GiB",
            Json{{"type", "file.offer"}, {"id", good}, {"name", "a"}, {"size", 10737418240LL}},
            "offered");
        row("above 10 GiB",
            Json{{"type", "file.offer"}, {"id", good}, {"name", "a"}, {"size", 10737418241LL}}, "");
        row("negative size", Json{{"type", "file.offer"}, {"id", good}, {"name", "a"}, {"size", -1}},
            "");
        row("fractional size",
            Json{{"type", "file.offer"}, {"id", good}, {"name", "a"}, {"size", 1.5}}, "");
        row("size as text",
            Json{{"type", "file.offer"}, {"id", good}, {"name", "a"}, {"size", "1"}}, "");
        row("upper-case id",
            Json{{"type", "file.offer"}, {"id", std::string(32, 'A')}, {"name", "a"}, {"size", 1}},
            "");
        row("short id", Json{{"type", "file.offer"}, {"id", "abc"}, {"name", "a"}, {"size", 1}}, "");
        // The id's type has to be checked before it is read as a string, or this message would
        // raise an exception instead of being dropped.
        row("id a number", Json{{"type", "file.offer"}, {"id", 5}, {"name", "a"}, {"size", 1}}, "");
        row("empty name", Json{{"type", "file.offer"}, {"id", good}, {"name", ""}, {"size", 1}}, "");
        // 120 characters outside the basic plane are 240 UTF-16 units; one more is too many.
        std::string wide;
        // Each character takes four bytes in UTF-8 but two UTF-16 units, so 120 of them are 480
        // bytes and 240 units. Counting bytes would refuse this name, and counting characters
        // would accept the longer one below.
        for (int i = 0; i < 120; ++i)
            wide += "\xF0\x9F\x93\x84";
        row("240 units", Json{{"type", "file.offer"}, {"id", good}, {"name", wide}, {"size", 1}},
            "offered");
        row("242 units",
            Json{{"type", "file.offer"}, {"id", good}, {"name", wide + "\xF0\x9F\x93\x84"}, {"size", 1}},
            "");
    }

    void offerChecks() {
        QFETCH(QString, offer);
        QFETCH(QString, state);
        auto session = live(api, true);
        session->receiveMessage(offer);
        // A malformed offer must leave no trace at all, not even a row marked as refused.
        if (state.isEmpty()) {
            QVERIFY(session->transfers.empty());
        } else {
            QCOMPARE(int(session->transfers.size()), 1);
            QCOMPARE(QString::fromStdString(session->transfers.front()->state), state);
        }
    }

    void namesAreMadeSafe() {
        auto session = live(api, false);
        feed(*session, Json{{"type", "file.offer"}, {"id", id('a')},
                            {"name", "..\\..\\Windows\\System32\\evil.dll"}, {"size", 1}});
        feed(*session, Json{{"type", "file.offer"}, {"id", id('b')}, {"name", "../../.bashrc"},
                            {"size", 1}});
        // Both offers are taken: a name with a path in it is cleaned, not a ground for refusing
        // the file.
        QCOMPARE(int(session->transfers.size()), 2);
        for (const auto& row : session->transfers) {
            // Both separators are checked whatever the platform, since the name comes from a peer
            // that may run another system.
            QVERIFY(row->name.find('/') == std::string::npos);
            QVERIFY(row->name.find('\\') == std::string::npos);
            // The check for an empty name comes first because front() on an empty string is
            // undefined. A leading dot is ruled out so that ".bashrc" cannot arrive as a hidden
            // file.
            QVERIFY(!row->name.empty() && row->name.front() != '.');
        }
    }

    void floodsAndRepeatsAreRefused() {
        auto session = live(api, true);
        // Nobody answers these offers, so they stay open, and from the sixth on they are refused
        // without a row.
        for (int i = 0; i < 8; ++i)
            feed(*session, Json{{"type", "file.offer"}, {"id", id('c', i)}, {"name", "x"}, {"size", 1}});
        QCOMPARE(int(session->transfers.size()), 5);
        // Repeating a known id must neither add a row nor rename the existing one, or a peer could
        // change a file's name after the user has seen it.
        feed(*session, Json{{"type", "file.offer"}, {"id", id('c', 0)}, {"name", "y"}, {"size", 1}});
        QCOMPARE(int(session->transfers.size()), 5);
        QCOMPARE(session->transfers.front()->name, std::string("x"));
    }

    void serverLimit() {
        auto session = live(api, true);
        // The limit is inclusive, so 1000 bytes pass. Unlike an offer above 10 GiB, one over this
        // limit keeps its row, with a state that tells the user why it cannot be taken.
        session->maxFileBytes = 1000;
        feed(*session, Json{{"type", "file.offer"}, {"id", id('d', 1)}, {"name", "a"}, {"size", 1000}});
        feed(*session, Json{{"type", "file.offer"}, {"id", id('d', 2)}, {"name", "a"}, {"size", 1001}});
        QCOMPARE(session->transfers.at(0)->state, std::string("offered"));
        QCOMPARE(session->transfers.at(1)->state, std::string("too large here"));
    }

    // These are cancels sent by the peer. Only rows still under way change; a reason of too_large
    // gives them a different word.
    void cancelRule_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<bool>("tooLarge");
        QTest::addColumn<QString>("after");
        QTest::newRow("offered") << "offered" << false << "cancelled";
        QTest::newRow("sending") << "sending" << false << "cancelled";
        QTest::newRow("awaiting verification") << "awaiting verification" << false << "cancelled";
        QTest::newRow("too large") << "offered" << true << "too large for them";
        // A receiver that already holds its verified file keeps it.
        QTest::newRow("saving") << "saving" << false << "saving";
        QTest::newRow("sent") << "sent" << false << "sent";
        QTest::newRow("saved") << "saved" << false << "saved";
        QTest::newRow("ready to save") << "ready to save" << false << "ready to save";
    }

    void cancelRule() {
        QFETCH(QString, state);
        QFETCH(bool, tooLarge);
        QFETCH(QString, after);
        auto session = live(api, true);
        // The row is an outgoing one on the host, so the cancel comes from the receiving side.
        Transfer& row = addRow(*session, id('e'), false, state.toStdString());
        Json cancel{{"type", "file.cancel"}, {"id", row.id}};
        if (tooLarge)
            cancel["reason"] = "too_large";
        feed(*session, cancel);
        QCOMPARE(QString::fromStdString(row.state), after);
    }

    void ownCancel_data() {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QString>("after");
        QTest::newRow("offered") << "offered" << "cancelled";
        QTest::newRow("receiving") << "receiving" << "cancelled";
        // Here the rule differs from the peer's cancel: the user may give up a received file that
        // is not saved yet, whereas the peer cannot take it back.
        QTest::newRow("ready to save") << "ready to save" << "cancelled";
        // Finished rows keep the word that says what happened.
        QTest::newRow("sent") << "sent" << "sent";
        QTest::newRow("saved") << "saved" << "saved";
        QTest::newRow("timed out") << "timed out" << "timed out";
    }

    void ownCancel() {
        QFETCH(QString, state);
        QFETCH(QString, after);
        auto session = live(api, false);
        Transfer& row = addRow(*session, id('f'), true, state.toStdString());
        // Called directly rather than fed as a message, because this is the user's own cancel of
        // an incoming file.
        session->cancelFile(row.id);
        QCOMPARE(QString::fromStdString(row.state), after);
    }

    void receiptMustMatch() {
        auto session = live(api, true);
        // Both rows hold the same digest and only the receipts differ, so the result depends on
        // the comparison alone.
        Transfer& good = addRow(*session, id('g', 1), false, "awaiting verification");
        good.sha256 = std::string(64, 'a');
        Transfer& bad = addRow(*session, id('g', 2), false, "awaiting verification");
        bad.sha256 = std::string(64, 'a');
        feed(*session, Json{{"type", "file.receipt"}, {"id", good.id}, {"sha256", std::string(64, 'a')}});
        feed(*session, Json{{"type", "file.receipt"}, {"id", bad.id}, {"sha256", std::string(64, 'b')}});
        QCOMPARE(good.state, std::string("sent"));
        // At once, not 30 s later as a time-out.
        QCOMPARE(bad.state, std::string("integrity check failed"));
        // A receipt for a row that is not awaiting one changes nothing.
        Transfer& early = addRow(*session, id('g', 3), false, "sending");
        feed(*session, Json{{"type", "file.receipt"}, {"id", early.id}, {"sha256", std::string(64, 'a')}});
        QCOMPARE(early.state, std::string("sending"));
    }

    void historyKeepsFiftyFinished() {
        auto session = live(api, true);
        Transfer& unsaved = addRow(*session, id('h'), true, "ready to save");
        for (int i = 0; i < 60; ++i) {
            std::string rowId(32, '0');
            const std::string digits = std::to_string(i);
            // Writes the number over the end of 32 zeros: 7 ends the id in "07" and 42 in "42", so
            // the length stays valid and the ids stay unique.
            rowId.replace(32 - digits.size(), digits.size(), digits);
            feed(*session, Json{{"type", "file.offer"}, {"id", rowId}, {"name", "x"}, {"size", 1}});
            // The cancel finishes each row before the next offer. Without it the limit on open
            // offers would refuse everything after the fifth.
            feed(*session, Json{{"type", "file.cancel"}, {"id", rowId}});
        }
        // Trimmed as rows are added: at most 50 finished ones stay beside the newest row, which
        // was cancelled after that; the unsaved file is never dropped.
        QCOMPARE(int(session->transfers.size()), 52);
        QCOMPARE(session->transfers.front().get(), &unsaved);
        // The last two digits are the row number, so the oldest survivor behind the unsaved file
        // is row 9.
        QCOMPARE(session->transfers.at(1)->id.substr(30), std::string("09"));
    }

    void timeOutsWaitForAReconnect() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        auto session = live(api, true);
        feed(*session, Json{{"type", "file.offer"}, {"id", id('e')}, {"name", "x"}, {"size", 1}});
        QCOMPARE(int(session->transfers.size()), 1);
        Transfer& row = *session->transfers.front();
        // One second short of the 300 s an offer may wait.
        clock.advance(299'000);
        QCOMPARE(row.state, std::string("offered"));
        // The deadline lies at 359 s, so the timer that runs out at 300 s falls within the
        // reconnect. It starts again instead of ending the row and is next due at 600 s.
        session->reconnectDeadline = clock.nowMs() + 60'000;
        clock.advance(2'000);
        QCOMPARE(row.state, std::string("offered"));  // re-armed with its full 300 s
        session->reconnectDeadline.reset();
        // This brings the clock to 598 s, still two seconds short; the last step reaches 600 s
        // exactly and the row times out.
        clock.advance(297'000);
        QCOMPARE(row.state, std::string("offered"));
        clock.advance(2'000);
        QCOMPARE(row.state, std::string("timed out"));
    }

    void callPhases() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        auto session = live(api, false);
        // Sent before there is a call, and again while it rings; neither may leave peerMuted set
        // for the call that follows.
        feed(*session, Json{{"type", "call.mute"}, {"muted", true}});
        feed(*session, Json{{"type", "call.invite"}});
        QCOMPARE(session->callPhase, CallPhase::ringing);
        feed(*session, Json{{"type", "call.mute"}, {"muted", true}});
        QVERIFY(!session->peerMuted);  // only while active
        // The caller gave up: the ring ends without news.
        feed(*session, Json{{"type", "call.end"}});
        QCOMPARE(session->callPhase, CallPhase::idle);
        QVERIFY(!session->callNotice);
        // Nobody answers: after 30 s the ring declines by itself.
        feed(*session, Json{{"type", "call.invite"}});
        // The ring runs out at exactly 30 s, so the phase is already idle when advance() returns.
        clock.advance(30'000);
        QCOMPARE(session->callPhase, CallPhase::idle);
        // Both invited at once: the call stands without an accept.
        session->callPhase = CallPhase::calling;
        feed(*session, Json{{"type", "call.invite"}});
        QCOMPARE(session->callPhase, CallPhase::active);
        feed(*session, Json{{"type", "call.mute"}, {"muted", true}});
        QVERIFY(session->peerMuted);
        feed(*session, Json{{"type", "call.end"}});
        QCOMPARE(session->callPhase, CallPhase::idle);
        // Ending an active call leaves a notice, unlike a ring that the caller gave up, which goes
        // without one.
        QCOMPARE(session->callNotice, std::optional(CallNotice::ended));
        // A decline to the caller.
        session->callPhase = CallPhase::calling;
        feed(*session, Json{{"type", "call.decline"}});
        QCOMPARE(session->callNotice, std::optional(CallNotice::declined));
    }

    void declineWindow_data() {
        QTest::addColumn<int>("sinceDeclineMs");
        QTest::addColumn<bool>("rings");
        // An invite soon after a decline is ignored so that the caller cannot ring again at once.
        // The rows lie on both sides of the limit, which falls between 4.9 and 6 s.
        QTest::newRow("3 s after") << 3'000 << false;
        QTest::newRow("4.9 s after") << 4'900 << false;
        QTest::newRow("6 s after") << 6'000 << true;
    }

    void declineWindow() {
        QFETCH(int, sinceDeclineMs);
        QFETCH(bool, rings);
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        auto session = live(api, true);
        // The time of the decline is written directly, so the test needs no earlier call and
        // measures only the window.
        session->lastCallDeclinedAt = clock.nowMs();
        clock.advance(sinceDeclineMs);
        feed(*session, Json{{"type", "call.invite"}});
        QCOMPARE(session->callPhase == CallPhase::ringing, rings);
    }

    void unattendedIgnoresCalls() {
        auto session = live(api, true);
        // With nobody at the host to answer, an invite must not ring, and the host may not place a
        // call either.
        session->unattended = true;
        feed(*session, Json{{"type", "call.invite"}});
        QCOMPARE(session->callPhase, CallPhase::idle);
        QVERIFY(!session->canCall());
    }

    void recordingConsent() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        auto viewer = live(api, false);
        feed(*viewer, Json{{"type", "record.request"}});
        QVERIFY(viewer->recordingConsentAsked);
        // The host can withdraw its question, and the viewer's prompt must go with it.
        feed(*viewer, Json{{"type", "record.cancel"}});
        QVERIFY(!viewer->recordingConsentAsked);
        feed(*viewer, Json{{"type", "record.state"}, {"active", true}});
        QVERIFY(viewer->peerRecording);
        feed(*viewer, Json{{"type", "record.request"}});
        QVERIFY(!viewer->recordingConsentAsked);  // it already knows the host records
        // A host that is not asking ignores an answer.
        auto host = live(api, true);
        // An allow without a pending question must not start a recording, or a viewer could switch
        // it on by itself.
        feed(*host, Json{{"type", "record.answer"}, {"allow", true}});
        QVERIFY(!host->recording);
        QVERIFY(!host->recordingRequestPending);
    }

    void mediaLegAnnouncement_data() {
        QTest::addColumn<QString>("legId");
        QTest::addColumn<QString>("fingerprint");
        QTest::addColumn<bool>("taken");
        QString pairs;
        // Builds 32 pairs joined by 31 colons, 95 characters in all, the form of a SHA-256
        // fingerprint in SDP.
        for (int i = 0; i < 32; ++i)
            pairs += (i ? QStringLiteral(":") : QString()) + QStringLiteral("AB");
        const QString good = QStringLiteral("sha-256 ") + pairs;
        const QString id = QString(32, u'a');
        QTest::newRow("valid") << id << good << true;
        QTest::newRow("upper-case id") << QString(32, u'A') << good << false;
        QTest::newRow("short id") << QString(31, u'a') << good << false;
        // The prefix is lower case already, so only the hex digits change.
        QTest::newRow("lower-case fingerprint") << id << good.toLower() << false;
        QTest::newRow("sha-1") << id << QStringLiteral("sha-1 ") + pairs << false;
        // Cutting three characters removes the last ":AB" and leaves 31 well-formed pairs, so only
        // the count is wrong.
        QTest::newRow("31 pairs") << id << good.left(good.size() - 3) << false;
    }

    void mediaLegAnnouncement() {
        QFETCH(QString, legId);
        QFETCH(QString, fingerprint);
        QFETCH(bool, taken);
        auto session = live(api, false);
        // Set beforehand so that clearing can be seen: a refused announcement must leave the old
        // state in place.
        session->mediaLegState = "paused";
        feed(*session, Json{{"type", "media.leg"}, {"legId", legId.toStdString()},
                            {"fingerprint", fingerprint.toStdString()}});
        QCOMPARE(session->mediaLegId.has_value(), taken);
        QCOMPARE(!session->mediaLegState.has_value(), taken);  // a new announcement clears it
        // A host ignores the message even when it is well formed; only a viewer takes a leg from
        // its peer.
        auto host = live(api, true);
        feed(*host, Json{{"type", "media.leg"}, {"legId", legId.toStdString()},
                         {"fingerprint", fingerprint.toStdString()}});
        QVERIFY(!host->mediaLegId);
    }

    void peerScreenFromTheLeg() {
        zorv::ManualClock clock;
        zorv::ClockOverride use(clock);
        auto session = live(api, false);
        QVERIFY(!session->peerScreen());
        session->mediaLegState = "started";
        // The leg has started, but no frame has arrived yet.
        QCOMPARE(session->peerScreen(), std::optional(ShareProofState::waiting));
        // A frame time alone does not count as sharing while the leg has no peer connection.
        session->peerFrameAt = clock.nowMs();
        QCOMPARE(session->peerScreen(), std::optional(ShareProofState::suspended));  // no leg peer
        session->mediaLegState = "paused";
        QCOMPARE(session->peerScreen(), std::optional(ShareProofState::suspended));
        // A finished leg outranks the recent frame time, so the screen reads as stopped, not
        // suspended.
        session->mediaLegState = "finished";
        QCOMPARE(session->peerScreen(), std::optional(ShareProofState::stopped));
        // Without a leg: the host's own word, then the frames.
        session->mediaLegState.reset();
        session->peerShareState = ShareProofState::sharing;
        session->peerInBackground = true;
        // The last frame is of this very moment, so the host's word stands even though it is in
        // the background. Five seconds later, with no newer frame, the same word no longer holds.
        QCOMPARE(session->peerScreen(), std::optional(ShareProofState::sharing));
        clock.advance(5'000);
        QCOMPARE(session->peerScreen(), std::optional(ShareProofState::suspended));
    }

    void streamIdOfAnMline() {
        // The stream id can stand in an ssrc attribute or on its own msid line, and before or
        // after the mid line, so the whole section has to be searched. Only the first word counts;
        // the track name after it is left out.
        const QString sdp = QStringLiteral(
            "v=0\r\nm=video 9 x 96\r\na=ssrc:1 msid:screen track0\r\na=mid:video1\r\n"
            "m=audio 9 x 111\r\na=mid:audio2\r\na=msid:zorv-call track1\r\n"
            "m=audio 9 x 111\r\na=mid:audio3\r\n");
        QCOMPARE(zorv::webrtc::sdpStreamId(sdp, QStringLiteral("video1")), QStringLiteral("screen"));
        QCOMPARE(zorv::webrtc::sdpStreamId(sdp, QStringLiteral("audio2")),
                 QStringLiteral("zorv-call"));
        // A section without an msid gives an empty string and must not borrow "zorv-call" from the
        // section before it. An unknown mid gives the same.
        QCOMPARE(zorv::webrtc::sdpStreamId(sdp, QStringLiteral("audio3")), QString());
        QCOMPARE(zorv::webrtc::sdpStreamId(sdp, QStringLiteral("nope")), QString());
    }
};

// Runs with a QCoreApplication, so these tests need no display.
QTEST_GUILESS_MAIN(TestSessionFiles)
#include "tst_session_files.moc"
