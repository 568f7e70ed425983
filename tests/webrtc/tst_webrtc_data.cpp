// Two peers in two processes on loopback: the "zorv" channel carries JSON both ways, a later
// channel carries 50 MB of binary data, and candidates and fingerprints go both ways.
#include <QtTest>

#include "common/json.h"
#include "tools/webrtc_peer/peer_pair.h"

using zorv::webrtc::testing::PeerPair;
using Json = nlohmann::ordered_json;

namespace {

bool isState(const Json& e, const char* s) {
    return zorv::json::string(e, "state") == s;
}

}  // namespace

class TestWebrtcData : public QObject {
    Q_OBJECT
private slots:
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

        const Json hello = {{"type", "chat"}, {"text", "مرحبا بالعالم"}, {"n", 5}};
        const Json reply = {{"type", "chat"}, {"text", "أهلاً"}, {"ok", true}};
        pair_->send(PeerPair::Offerer,
                    {{"cmd", "send"}, {"label", "zorv"}, {"text", hello.dump()}});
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
        QVERIFY2(QString::fromStdString(aLocal).startsWith("sha-256 "), aLocal.c_str());
        QCOMPARE(zorv::json::string(*b, "remote").value_or(""), aLocal);
        QCOMPARE(zorv::json::string(*a, "remote").value_or(""),
                 zorv::json::string(*b, "local").value_or(""));
        QVERIFY(aLocal != zorv::json::string(*b, "local").value_or(""));

        // 50 MB on a second channel opened later.
        constexpr std::int64_t kBytes = 50 * 1000 * 1000;
        pair_->send(PeerPair::Offerer,
                    {{"cmd", "bulk"}, {"label", "zorv-file-1"}, {"bytes", kBytes}});
        auto sent = pair_->waitFor(PeerPair::Offerer, "bulk-sent", 120000);
        QVERIFY(sent);
        auto received = pair_->waitFor(PeerPair::Answerer, "bulk-received", 60000);
        QVERIFY(received);
        QCOMPARE(zorv::json::integer(*received, "bytes").value_or(-1), kBytes);
        QCOMPARE(zorv::json::string(*received, "sha256"), zorv::json::string(*sent, "sha256"));
        QVERIFY(!pair_->waitFor(PeerPair::Offerer, "error", 0));
    }

private:
    std::unique_ptr<PeerPair> pair_;
};

QTEST_GUILESS_MAIN(TestWebrtcData)
#include "tst_webrtc_data.moc"
