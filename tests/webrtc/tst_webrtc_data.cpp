// Two peers in two processes on loopback: the "zorv" channel carries JSON both ways, a later
// channel carries 50 MB of binary data, and candidates and fingerprints go both ways; a close
// behind queued data arrives; transfers side by side keep their bytes apart.
#include <QtTest>

#include <string>
#include <vector>

#include "common/json.h"
#include "tools/webrtc_peer/peer_pair.h"

using zorv::webrtc::testing::PeerPair;
using Json = nlohmann::ordered_json;

namespace {

// An event without a "state" yields an empty optional, which equals no string, so it simply does
// not match.
bool isState(const Json& e, const char* s) {
    return zorv::json::string(e, "state") == s;
}

bool labelIs(const Json& e, const std::string& label) {
    return zorv::json::string(e, "label") == label;
}

}  // namespace

// Each test drives the two peers with JSON commands named by "cmd" and follows them through the
// events they report. waitFor gives up after its timeout in milliseconds and yields an empty
// result, which is why its results are checked before they are dereferenced.
class TestWebrtcData : public QObject {
    Q_OBJECT
private slots:
    // Qt Test runs this before every test function and every data row, so each starts with its own
    // pair and no channels left from the last one. If the start fails, the test function is
    // skipped.
    void init() {
        pair_ = std::make_unique<PeerPair>();
        QVERIFY(pair_->start());
    }
    void cleanup() { pair_.reset(); }

    void jsonBothWaysAndBulkTransfer() {
        pair_->send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        auto connected = [](const Json& e) { return isState(e, "connected"); };
        QVERIFY(pair_->waitFor(PeerPair::Offerer, "state", 20000, connected));
        QVERIFY(pair_->waitFor(PeerPair::Answerer, "state", 20000, connected));
        QVERIFY(pair_->waitFor(PeerPair::Offerer, "channel-open", 20000));
        QVERIFY(pair_->waitFor(PeerPair::Answerer, "channel-open", 20000));
        // Trickled candidates went both ways.
        QVERIFY(pair_->relayed("offer") >= 1);
        QVERIFY(pair_->relayed("answer") >= 1);
        QVERIFY(pair_->relayed("ice") >= 2);

        // The Arabic text makes the message more than plain ASCII, so an encoding slip on the way
        // would show. Each object is dumped to a string and sent as the "text" of a command, then
        // parsed again on arrival and compared as JSON.
        const Json hello = {{"type", "chat"}, {"text", "مرحبا بالعالم"}, {"n", 5}};
        const Json reply = {{"type", "chat"}, {"text", "أهلاً"}, {"ok", true}};
        pair_->send(PeerPair::Offerer,
                    {{"cmd", "send"}, {"label", "zorv"}, {"text", hello.dump()}});
        // Sent before the first message is checked, so the two directions do not take turns.
        pair_->send(PeerPair::Answerer,
                    {{"cmd", "send"}, {"label", "zorv"}, {"text", reply.dump()}});
        auto got = pair_->waitFor(PeerPair::Answerer, "message", 10000);
        QVERIFY(got);
        QCOMPARE(zorv::json::tryParse(zorv::json::string(*got, "text").value_or("")), hello);
        got = pair_->waitFor(PeerPair::Offerer, "message", 10000);
        QVERIFY(got);
        QCOMPARE(zorv::json::tryParse(zorv::json::string(*got, "text").value_or("")), reply);

        // Fingerprints: each side's local is the other's remote, and the two processes have
        // different certificates.
        auto a = pair_->request(PeerPair::Offerer, {{"cmd", "fingerprints"}}, "fingerprints");
        auto b = pair_->request(PeerPair::Answerer, {{"cmd", "fingerprints"}}, "fingerprints");
        QVERIFY(a && b);
        const std::string aLocal = zorv::json::string(*a, "local").value_or("");
        // The prefix check also rules out an empty value: if both fields were missing, the
        // comparison below would find "" equal to "" and pass.
        QVERIFY2(QString::fromStdString(aLocal).startsWith("sha-256 "), aLocal.c_str());
        QCOMPARE(zorv::json::string(*b, "remote").value_or(""), aLocal);
        QCOMPARE(zorv::json::string(*a, "remote").value_or(""),
                 zorv::json::string(*b, "local").value_or(""));
        // With one shared certificate the cross-checks above would hold even if a side reported
        // its own fingerprint as the remote one.
        QVERIFY(aLocal != zorv::json::string(*b, "local").value_or(""));

        // 50 MB on a second channel opened later.
        constexpr std::int64_t kBytes = 50 * 1000 * 1000;
        // No "open" comes first for this label; the bulk command is given the new channel's name
        // itself.
        pair_->send(PeerPair::Offerer,
                    {{"cmd", "bulk"}, {"label", "zorv-file-1"}, {"bytes", kBytes}});
        auto sent = pair_->waitFor(PeerPair::Offerer, "bulk-sent", 120000);
        QVERIFY(sent);
        auto received = pair_->waitFor(PeerPair::Answerer, "bulk-received", 60000);
        QVERIFY(received);
        QCOMPARE(zorv::json::integer(*received, "bytes").value_or(-1), kBytes);
        // The byte count alone would miss changed or reordered data; equal digests on both ends
        // rule that out.
        QCOMPARE(zorv::json::string(*received, "sha256"), zorv::json::string(*sent, "sha256"));
        // A timeout of 0 does not wait for an error still to come, so this check belongs after all
        // the work.
        QVERIFY(!pair_->waitFor(PeerPair::Offerer, "error", 0));
    }

    // A channel closed with 8 MiB still queued: the other side hears the close after the
    // queued data, within a few seconds, every time; the connection's other channels go on.
    void closeWithDataQueuedArrives_data() {
        QTest::addColumn<int>("round");
        // Every round is a data row of its own and so gets a fresh pair from init(), not a second
        // close on the same connection.
        for (int i = 1; i <= 3; ++i) {
            QTest::addRow("round %d", i) << i;
        }
    }
    void closeWithDataQueuedArrives() {
        pair_->send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        QVERIFY(pair_->waitFor(PeerPair::Offerer, "channel-open", 20000));
        QVERIFY(pair_->waitFor(PeerPair::Answerer, "channel-open", 20000));
        constexpr std::int64_t kQueued = 8 * 1024 * 1024;
        // The transfer is 64 MiB, eight times the amount that must be queued at the close, so the
        // channel is closed with most of the data never handed over.
        pair_->send(PeerPair::Offerer, {{"cmd", "bulk"},
                                        {"label", "zorv-file-close"},
                                        {"bytes", 64 * 1024 * 1024},
                                        {"closeQueued", kQueued}});
        auto closedAt = pair_->waitFor(PeerPair::Offerer, "bulk-closed", 60000);
        QVERIFY(closedAt);
        // A missing "queued" field counts as 0 and fails here, so the test cannot pass without
        // proof that data was waiting.
        QVERIFY(zorv::json::integer(*closedAt, "queued").value_or(0) >= kQueued);
        QElapsedTimer timer;
        // The clock starts when the sender's report has been received. The elapsed time is only
        // logged; the limit that can fail the test is the 10 seconds given to waitFor.
        timer.start();
        // The label must be checked because "zorv" is open on the same connection, and its close
        // would be a different event.
        auto heard = pair_->waitFor(PeerPair::Answerer, "channel-closed", 10000, [](const Json& e) {
            return zorv::json::string(e, "label") == "zorv-file-close";
        });
        QVERIFY2(heard, "the receiver never heard the close");
        qInfo("close heard %lld ms after it was queued", qint64(timer.elapsed()));
        QVERIFY(pair_->waitFor(PeerPair::Offerer, "channel-closed", 20000, [](const Json& e) {
            return zorv::json::string(e, "label") == "zorv-file-close";
        }));
        // Sent from the answerer, against the direction of the bulk data, to show that "zorv"
        // outlived the other channel.
        pair_->send(PeerPair::Answerer, {{"cmd", "send"}, {"label", "zorv"}, {"text", "after"}});
        QVERIFY(pair_->waitFor(PeerPair::Offerer, "message", 10000));
    }

    // Two transfers side by side on two channels, and short messages on a third sent while
    // they run: every byte arrives on its own channel, and the messages in the order sent.
    void transfersSideBySide() {
        pair_->send(PeerPair::Offerer, {{"cmd", "open"}, {"label", "zorv"}});
        QVERIFY(pair_->waitFor(PeerPair::Offerer, "channel-open", 20000));
        QVERIFY(pair_->waitFor(PeerPair::Answerer, "channel-open", 20000));
        constexpr std::int64_t kBytes = 20 * 1000 * 1000;
        const std::vector<std::string> labels = {"zorv-file-a", "zorv-file-b"};
        // Both transfers are started before either is waited for; waiting inside this loop would
        // run them one after the other.
        for (const std::string& label : labels) {
            pair_->send(PeerPair::Offerer, {{"cmd", "bulk"}, {"label", label}, {"bytes", kBytes}});
        }
        // Once both channels are open, the short messages below compete with the bulk data instead
        // of going out ahead of it.
        for (const std::string& label : labels) {
            QVERIFY(pair_->waitFor(PeerPair::Offerer, "channel-open", 20000,
                                   [&](const Json& e) { return labelIs(e, label); }));
        }
        constexpr int kMessages = 50;
        for (int i = 0; i < kMessages; ++i) {
            pair_->send(PeerPair::Offerer,
                        {{"cmd", "send"}, {"label", "zorv"}, {"text", "n" + std::to_string(i)}});
        }
        // Results are matched by label, since either transfer may finish first. A chunk that
        // strayed to the other channel would make at least one byte count or digest wrong.
        for (const std::string& label : labels) {
            auto sent = pair_->waitFor(PeerPair::Offerer, "bulk-sent", 120000,
                                       [&](const Json& e) { return labelIs(e, label); });
            QVERIFY2(sent, label.c_str());
            auto received = pair_->waitFor(PeerPair::Answerer, "bulk-received", 60000,
                                           [&](const Json& e) { return labelIs(e, label); });
            QVERIFY2(received, label.c_str());
            QCOMPARE(zorv::json::integer(*received, "bytes").value_or(-1), kBytes);
            QCOMPARE(zorv::json::string(*received, "sha256"), zorv::json::string(*sent, "sha256"));
        }
        // The texts run from "n0" to "n49" and are compared one by one, so a lost, repeated or
        // swapped message fails at its position: if "n7" came before "n6", the check at i = 6
        // would see "n7".
        for (int i = 0; i < kMessages; ++i) {
            auto got = pair_->waitFor(PeerPair::Answerer, "message", 10000,
                                      [](const Json& e) { return labelIs(e, "zorv"); });
            QVERIFY(got);
            QCOMPARE(zorv::json::string(*got, "text").value_or(""), "n" + std::to_string(i));
        }
        QVERIFY(!pair_->waitFor(PeerPair::Offerer, "error", 0));
    }

private:
    // Set only between init() and cleanup(); the tests use it without a null check.
    std::unique_ptr<PeerPair> pair_;
};

QTEST_GUILESS_MAIN(TestWebrtcData)
#include "tst_webrtc_data.moc"
