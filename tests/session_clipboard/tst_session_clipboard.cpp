// Two SessionClipboards joined by an in-memory channel, with clipboards of their own and the
// sampler in virtual time.
#include <QtTest>

#include <deque>
#include <memory>
#include <string>

#include "app/clock.h"
#include "app/l10n/app_localizations.h"
#include "app/session_clipboard.h"
#include "tests/support/event_loop.h"

using namespace zorv;
using zorv::test::TaskProbe;
using Json = nlohmann::ordered_json;

namespace {

// An in-memory clipboard whose coroutines never suspend, so a read or write has finished by the
// time the call returns and the tests need no event loop. Tests assign text directly to play a
// user's copy; SessionClipboard goes through writeText. That difference lets a test tell a local
// copy from text the sync wrote.
class FakeClipboard : public ClipboardText {
public:
    // The exception is thrown inside the coroutine, so it ends up in the returned task and
    // surfaces where that task is awaited, not at the call.
    QCoro::Task<std::optional<std::string>> readText() override {
        ++reads;
        if (failReads)
            throw std::runtime_error("clipboard busy");
        // A copy: g++ 12 moves from a member named in co_return.
        std::optional<std::string> copy = text;
        co_return copy;
    }
    QCoro::Task<void> writeText(std::string value) override {
        // Failing before the assignment leaves text and writes as they were, as if the clipboard
        // had refused the value.
        if (failWrites)
            throw std::runtime_error("clipboard busy");
        text = value;
        writes.push_back(value);
        co_return;
    }
    std::optional<std::string> text;
    // Values written through writeText, in order. A test's own assignment to text does not appear
    // here, so an empty list means the sync never wrote to this side.
    std::vector<std::string> writes;
    int reads = 0;
    bool failReads = false;
    bool failWrites = false;
};

// One side: its clipboard, its SessionClipboard and what it sent.
struct Side {
    // options() runs while sync is being initialised, when clipboard exists but peer, sent and
    // changes do not yet. That works because it merely stores this in the callbacks. Those
    // callbacks also tie a Side to its address, so it must not be moved; connectedPair therefore
    // hands out pointers.
    Side(bool autoSync, bool requestOnly, std::deque<std::pair<Side*, Json>>& wire)
        : sync(clipboard, options(autoSync, requestOnly, wire)) {}

    SessionClipboard::Options options(bool autoSync, bool requestOnly,
                                      std::deque<std::pair<Side*, Json>>& wire) {
        SessionClipboard::Options o;
        o.autoSync = autoSync;
        o.requestOnly = requestOnly;
        // A message is logged even without a peer, so a lone Side can still be checked through
        // sent. With a peer it is queued instead of delivered, which keeps the receiver from
        // running inside the sender's call and lets a test drop messages by clearing the wire.
        o.send = [this, &wire](const Json& m) {
            sent.push_back(m);
            if (peer != nullptr)
                wire.emplace_back(peer, m);
        };
        o.changed = [this] { ++changes; };
        return o;
    }
    // Adds each comparison as 0 or 1. A message without a type counts as the empty string and
    // matches no real type name.
    int sentOf(const std::string& type) const {
        int n = 0;
        for (const Json& m : sent)
            n += m.value("type", "") == type;
        return n;
    }

    // Declared before sync because sync's constructor is given a reference to it; the reverse
    // order of destruction then also keeps it alive longer than sync.
    FakeClipboard clipboard;
    SessionClipboard sync;
    // Not owned. The wire holds the same kind of raw pointer, so a queued message may be pumped
    // only while its receiving Side is alive.
    Side* peer = nullptr;
    std::vector<Json> sent;
    int changes = 0;
};

}  // namespace

class SessionClipboardTest : public QObject {
    Q_OBJECT

private:
    // The override is built on this clock, so useClock has to be released before the clock is
    // replaced or destroyed. init and cleanup both keep that order.
    std::unique_ptr<ManualClock> clock;
    std::unique_ptr<ClockOverride> useClock;
    std::deque<std::pair<Side*, Json>> wire;

    // Delivers queued messages the way the session routes them.
    void pump() {
        // Runs until the queue is empty, not just through the messages present at the start: a
        // handler may queue a reply, and that reply is delivered in the same call. A
        // clipboard.request, for instance, makes the host queue a transfer, which the next round
        // takes to the viewer.
        while (!wire.empty()) {
            // The entry is copied out and popped before it is handled, because handlers append to
            // the same deque.
            auto [to, m] = wire.front();
            wire.pop_front();
            const std::string type = m.value("type", "");
            if (type == "clipboard.permission")
                to->sync.peerPermission(m);
            else if (type == "clipboard.transfer")
                TaskProbe<void> t(to->sync.receive(m.value("text", "")));
            else if (type == "clipboard")
                TaskProbe<bool> t(to->sync.receiveLegacy(m.value("text", "")));
            else if (type == "clipboard.request")
                TaskProbe<void> t(to->sync.sendCurrent());
        }
    }
    // One sampling period followed by delivery. A copy made before the call is thus sampled, sent
    // and received by the time it returns. Messages queued earlier are delivered too, but after
    // the clock has moved.
    void tick(int ms = SessionClipboard::kSampleMs) {
        clock->advance(ms);
        pump();
    }
    std::pair<std::unique_ptr<Side>, std::unique_ptr<Side>> connectedPair(
        bool autoA = true, bool autoB = true, bool requestOnlyB = false) {
        auto a = std::make_unique<Side>(autoA, false, wire);
        auto b = std::make_unique<Side>(autoB, requestOnlyB, wire);
        // The peers are linked before allow and connection, since those calls make each side
        // announce its permission and a message sent without a peer would not be queued. The pump
        // then lets both sides learn about each other. The clipboards are still empty at this
        // point, so a text assigned afterwards counts as a new copy.
        a->peer = b.get();
        b->peer = a.get();
        a->sync.allow(true);
        b->sync.allow(true);
        a->sync.connection(true);
        b->sync.connection(true);
        pump();
        return {std::move(a), std::move(b)};
    }

private slots:
    void init() {
        // The test object is shared by all slots. Messages left over from the previous test point
        // to Sides that no longer exist, so they are dropped before anything can pump them.
        wire.clear();
        useClock.reset();
        clock = std::make_unique<ManualClock>();
        useClock = std::make_unique<ClockOverride>(*clock);
    }
    void cleanup() {
        useClock.reset();
        clock.reset();
    }

    void copiedTextCrossesOnceAndDoesNotComeBack() {
        auto [a, b] = connectedPair();
        QVERIFY(a->sync.syncing() && b->sync.syncing());
        a->clipboard.text = "abc";
        tick();
        QCOMPARE(b->clipboard.text.value_or(""), std::string("abc"));
        QVERIFY(!b->sync.pendingText);
        // Further samples of unchanged clipboards: a would repeat "abc" here if it forgot what it
        // had sent, and b would send it back if it took the received text for a local copy.
        for (int i = 0; i < 5; ++i)
            tick();
        QCOMPARE(a->sentOf("clipboard.transfer"), 1);
        QCOMPARE(b->sentOf("clipboard.transfer"), 0);
        QCOMPARE(int(a->clipboard.writes.size()), 0);
        // And the other way.
        b->clipboard.text = "xyz";
        tick();
        // The reply direction overwrites a's own "abc". The next tick shows that a, having sent
        // once before, does not return "xyz" to b.
        QCOMPARE(a->clipboard.text.value_or(""), std::string("xyz"));
        tick();
        QCOMPARE(a->sentOf("clipboard.transfer"), 1);
    }

    // Text copied before sync began is not sent.
    void firstSampleOnlyRecords() {
        auto a = std::make_unique<Side>(true, false, wire);
        auto b = std::make_unique<Side>(true, false, wire);
        a->peer = b.get();
        b->peer = a.get();
        // Set before allow and connection, which is why connectedPair cannot be used: it would
        // return with sync already running, and this text would then count as a fresh copy.
        a->clipboard.text = "old secret";
        a->sync.allow(true);
        b->sync.allow(true);
        a->sync.connection(true);
        b->sync.connection(true);
        pump();
        tick();
        tick();
        QCOMPARE(a->sentOf("clipboard.transfer"), 0);
        QVERIFY(!b->clipboard.text);
    }

    void viewerSendOnly() {
        auto [viewer, host] = connectedPair();
        // The direction is seen from the viewer. It takes effect on the host when the announcement
        // is pumped: the viewer's "send" becomes the host's loss of maySend, while the viewer
        // stops receiving at once.
        viewer->sync.setDirection("send");
        pump();
        QVERIFY(!host->sync.maySend());
        QVERIFY(!viewer->sync.mayReceive());
        host->clipboard.text = "from host";
        tick();
        tick();
        QCOMPARE(host->sentOf("clipboard.transfer"), 0);
        QVERIFY(!viewer->clipboard.text);
        viewer->clipboard.text = "from viewer";
        tick();
        QCOMPARE(host->clipboard.text.value_or(""), std::string("from viewer"));
    }

    // A missing or null direction counts as "both", so a peer that does not state one keeps full
    // sync. A value that is present but not understood, whether a word or a number, becomes "none"
    // and stops the flow.
    void peerDirections_data() {
        QTest::addColumn<QString>("direction");  // "absent", "null" or the value
        QTest::addColumn<QString>("stored");
        QTest::newRow("absent") << "absent"
                                << "both";
        QTest::newRow("null") << "null"
                              << "both";
        QTest::newRow("receive") << "receive"
                                 << "receive";
        QTest::newRow("unknown word") << "sideways"
                                      << "none";
        QTest::newRow("not a text") << "7"
                                    << "none";
    }
    void peerDirections() {
        QFETCH(QString, direction);
        QFETCH(QString, stored);
        Side side(true, false, wire);
        side.sync.allow(true);
        side.sync.connection(true);
        Json m = {{"type", "clipboard.permission"}, {"allow", true}, {"auto", true}};
        if (direction == "null")
            m["direction"] = nullptr;
        else if (direction == "7")
            m["direction"] = 7;
        else if (direction != "absent")
            m["direction"] = direction.toStdString();
        side.sync.peerPermission(m);
        QCOMPARE(QString::fromStdString(side.sync.peerDirection), stored);
        // The stored direction is the peer's own view, so this side may send when the peer
        // receives: "both" or "receive".
        const bool flows = stored == "both" || stored == "receive";
        QCOMPARE(side.sync.maySend(), flows);
    }

    // Repeating an identical permission must have no effect. If it were answered with another
    // announcement, two sides could keep answering each other and pump would never end.
    void samePermissionChangesNothing() {
        Side side(true, false, wire);
        side.sync.allow(true);
        side.sync.connection(true);
        const Json m = {{"type", "clipboard.permission"},
                        {"allow", true},
                        {"auto", true},
                        {"direction", "both"},
                        {"shareRevision", 3},
                        {"shareWrite", {"text/plain", "video/mp4"}},
                        {"manualItems", true}};
        side.sync.peerPermission(m);
        QVERIFY(side.sync.peerManualItems);
        // The peer offered two formats, but video/mp4 is filtered out and text/plain alone
        // remains.
        QCOMPARE(side.sync.peerItemFormats, std::set<std::string>({"text/plain"}));
        // Captured after the first message, whose own effects are expected, so the comparisons
        // below measure the repeat alone.
        const auto generation = side.sync.generation;
        const auto announcements = side.sentOf("clipboard.permission");
        const int changes = side.changes;
        side.sync.peerPermission(m);
        QCOMPARE(side.sync.generation, generation);
        QCOMPARE(side.sentOf("clipboard.permission"), announcements);
        QCOMPARE(side.changes, changes);
        // A new revision of the item part makes this side announce again.
        Json newer = m;
        newer["shareRevision"] = 4;
        side.sync.peerPermission(newer);
        QCOMPARE(side.sentOf("clipboard.permission"), announcements + 1);
    }

    void requestOnlyHost() {
        auto [viewer, host] = connectedPair(true, false, true);
        QVERIFY(viewer->sync.peerRequestOnly);
        QVERIFY(!viewer->sync.syncing());
        host->clipboard.text = "on the host";
        tick();
        QCOMPARE(host->sentOf("clipboard.transfer"), 0);
        // One pump covers the round trip: the request reaches the host, and the transfer it queues
        // reaches the viewer.
        viewer->sync.requestCurrent();
        pump();
        QCOMPARE(host->sentOf("clipboard.transfer"), 1);
        // The viewer syncs nothing automatically, so the text waits for the user.
        QCOMPARE(viewer->sync.pendingText.value_or(""), std::string("on the host"));
        TaskProbe<void> apply(viewer->sync.apply());
        QVERIFY(apply.done() && !apply.failed());
        QCOMPARE(viewer->clipboard.text.value_or(""), std::string("on the host"));
        // Received by a request-only host: written at once.
        viewer->clipboard.text = "to the host";
        TaskProbe<void> send(viewer->sync.sendCurrent());
        pump();
        QCOMPARE(host->clipboard.text.value_or(""), std::string("to the host"));
    }

    void textBounds_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("empty") << QString() << false;
        QTest::newRow("one unit") << "a" << true;
        QTest::newRow("16000 units") << QString(16000, 'a') << true;
        QTest::newRow("16001 units") << QString(16001, 'a') << false;
        // Each emoji is a surrogate pair of two UTF-16 units, so 8000 of them make the same 16000
        // units as the row above. Counting characters or UTF-8 bytes would give 8000 or 32000
        // instead.
        QTest::newRow("8000 pairs") << QString::fromUtf8("\U0001F600").repeated(8000) << true;
        // A control character takes six units in JSON: 6499 of them and three letters encode
        // to 38997 + 2 units, one more letter reaches 39000.
        QTest::newRow("encoding just below") << QString(6499, QChar(1)) + "aaa" << true;
        QTest::newRow("encoding at the limit") << QString(6499, QChar(1)) + "aaaa" << false;
        QTest::newRow("invalid UTF-8") << QString() << false;
    }
    void textBounds() {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        // A QString cannot carry the stray byte 0xFF, so this row is recognised by its tag and its
        // text column goes unused. Comparing with a QByteArray compares the characters of the tag,
        // not the pointer.
        const std::string utf8 = QTest::currentDataTag() == QByteArray("invalid UTF-8")
                                     ? std::string("ab\xff")
                                     : text.toStdString();
        QCOMPARE(SessionClipboard::validText(utf8), valid);
    }

    void pausedSyncDropsTransfers() {
        auto [a, b] = connectedPair();
        // While the exchange is on, an incoming transfer is dropped outright: it is neither
        // written nor kept as pendingText for later.
        b->sync.quickExchange(true);
        a->clipboard.text = "during the action";
        tick();
        QVERIFY(!b->clipboard.text);
        QVERIFY(!b->sync.pendingText);
        // What the action left in the clipboard is recorded as it ends, not sent.
        b->clipboard.text = "copied during the action";
        b->sync.quickExchange(false);
        tick();
        QCOMPARE(b->sentOf("clipboard.transfer"), 0);
    }

    // Text copied right after an action, before the sampler's next tick, is sent at that
    // tick: the baseline was taken when the action ended, not at the tick.
    void copyRightAfterAnActionIsSent() {
        auto [a, b] = connectedPair();
        b->sync.quickExchange(true);
        b->clipboard.text = "the action's own text";
        // Half a period passes during the action and the other half after it, so the second copy
        // is made between the end of the action and the next sample. A baseline taken at the
        // sample would swallow that copy.
        clock->advance(SessionClipboard::kSampleMs / 2);
        b->sync.quickExchange(false);
        b->clipboard.text = "copied after it";
        tick(SessionClipboard::kSampleMs / 2);
        QCOMPARE(b->sentOf("clipboard.transfer"), 1);
        QCOMPARE(a->clipboard.text.value_or(""), std::string("copied after it"));
        tick();
        QCOMPARE(b->sentOf("clipboard.transfer"), 1);
    }

    void unreadableClipboardSuspendsSending() {
        auto [a, b] = connectedPair();
        // "one" appears while reads fail. The first successful read afterwards cannot tell whether
        // it is new, so it becomes the baseline and is never sent; the change to "two" is the next
        // thing to cross.
        a->clipboard.failReads = true;
        a->clipboard.text = "one";
        tick();
        a->clipboard.failReads = false;
        tick();  // a new baseline, not sent
        QCOMPARE(a->sentOf("clipboard.transfer"), 0);
        a->clipboard.text = "two";
        tick();
        QCOMPARE(b->clipboard.text.value_or(""), std::string("two"));
    }

    void manualSendOfInvalidText() {
        auto [a, b] = connectedPair(false, false);
        // One unit over the limit of 16000. The manual send reports this through its task, with
        // the text meant for the user, where the sampler has nobody to tell.
        a->clipboard.text = std::string(16001, 'x');
        TaskProbe<void> send(a->sync.sendCurrent());
        QVERIFY(send.failed());
        QCOMPARE(send.errorText(),
                 std::string("Copy plain text of up to 16,000 characters first."));
        a->clipboard.text = "fine";
        TaskProbe<void> again(a->sync.sendCurrent());
        pump();
        QVERIFY(again.done() && !again.failed());
        QCOMPARE(b->sync.pendingText.value_or(""), std::string("fine"));
        QVERIFY(!b->clipboard.text);  // no automatic sync: offered, not written
    }

    // A viewer's legacy one-off write on a host that never heard the viewer's permission goes
    // through the bookkeeping: the host's sampler does not send it back.
    void legacyWriteIsNotEchoed() {
        Side host(true, false, wire);
        Side viewer(true, false, wire);
        host.peer = &viewer;
        viewer.peer = &host;
        host.sync.allow(true);
        viewer.sync.allow(true);
        host.sync.connection(true);
        viewer.sync.connection(true);
        wire.clear();  // the permissions are lost: neither knows the other
        viewer.clipboard.text = "legacy";
        TaskProbe<void> send(viewer.sync.sendCurrent(true));
        // Checked before pumping: the send completes within the call, and the flag chose the
        // "clipboard" type instead of "clipboard.transfer".
        QCOMPARE(viewer.sentOf("clipboard"), 1);
        pump();
        QCOMPARE(host.clipboard.text.value_or(""), std::string("legacy"));
        // Now the permissions arrive and sync starts; the written text is the baseline.
        host.sync.announce();
        viewer.sync.announce();
        pump();
        for (int i = 0; i < 3; ++i)
            tick();
        QCOMPARE(host.sentOf("clipboard.transfer"), 0);
        // The legacy form is refused once the peer is known and may not send.
        viewer.sync.setDirection("receive");
        pump();
        TaskProbe<bool> refused(host.sync.receiveLegacy("late"));
        QVERIFY(refused.done() && !refused.value());
        QCOMPARE(host.clipboard.text.value_or(""), std::string("legacy"));
    }

    void lossResetsThePeer() {
        auto [a, b] = connectedPair();
        a->sync.advertiseClipboardItems({"text/plain", "image/png"});
        pump();
        QCOMPARE(b->sync.peerItemFormats, std::set<std::string>({"image/png", "text/plain"}));
        // The formats are announced in sorted order, whatever order they were given in: text/plain
        // came first above, image/png comes first here.
        QCOMPARE(a->sent.back()["shareWrite"], Json({"image/png", "text/plain"}));
        const auto revision = b->sync.revision;
        // Only b is told of the loss; a is not, and carries on sampling. b must therefore forget
        // its peer and keep a's later copy out of its clipboard by itself. The revision rises by
        // exactly one.
        b->sync.connection(false);
        QVERIFY(!b->sync.peerKnown && !b->sync.syncing() && b->sync.peerItemFormats.empty());
        QCOMPARE(b->sync.revision, revision + 1);
        a->clipboard.text = "while down";
        tick();
        QVERIFY(!b->clipboard.text);
    }

    void outcomeTexts() {
        const AppLocalizations& en = l10nFor(false);
        QCOMPARE(clipboardActionMessage(en, "copied"), QString("Copied to this device."));
        QCOMPARE(
            clipboardActionMessage(en, "empty"),
            QString::fromUtf8("Zorv couldn\u2019t read text or an image from this device\u2019s "
                              "clipboard."));
        QCOMPARE(clipboardActionMessage(en, "unavailable"),
                 QString("Clipboard action unavailable."));
        // An outcome word the mapping does not know falls back to the same text as "unavailable".
        QCOMPARE(clipboardActionMessage(en, "whatever"), QString("Clipboard action unavailable."));
        QVERIFY(clipboardActionMessage(l10nFor(true), "copied") != "Copied to this device.");
    }
};

// No GUI application is needed, as the clipboards are fakes and time is virtual.
QTEST_GUILESS_MAIN(SessionClipboardTest)
#include "tst_session_clipboard.moc"
