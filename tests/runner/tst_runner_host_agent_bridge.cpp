// The host-agent side of the host channel and the pipe protocol, in memory: every payload at its
// exact bytes, and `HostAgentBridge`'s rows against the fake host service's core, which answers
// each request as the real service would and keeps what it was sent.
#include <QtTest>

#include <deque>
#include <map>
#include <mutex>

#include "common/codec.h"
#include "common/messenger.h"
#include "common/shared_frames.h"
#include "fake_host_service.h"
#include "runner/core/broker_client.h"
#include "runner/core/host_agent_bridge.h"
#include "runner/core/wire.h"

using namespace zorv;
using namespace zorv::runner;
using Value = codec::Value;
using Reply = codec::Reply;

namespace {

// Gives two lower-case hex digits per byte, so a failed comparison prints the bytes in readable
// form.
std::string hex(const wire::Bytes& bytes) {
    return QByteArray(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()))
        .toHex()
        .toStdString();
}

// Both ends use this number: the transport reports it when opened and the fake service is built
// with it. `start` fails when the hello reply names another process.
constexpr std::uint32_t kServicePid = 4242;

// Requests go to the fake's core at once; its replies wait for the reader. Handles that come
// with a capture grant are numbers the test host knows.
struct Wire {
    // Guards the inbox, the log of requests, the closed handles and the interrupt flag, because
    // the thread that reads replies need not be the one that writes requests. It is not recursive:
    // a method that holds it must not call `sentTypes`, `clear` or `pushEvent`.
    std::mutex mutex;
    std::condition_variable changed;
    // Replies and events wait here in order, each with the handles that travel beside it.
    std::deque<std::pair<wire::Bytes, std::vector<std::uint64_t>>> inbox;
    std::vector<wire::Bytes> sent;
    std::vector<std::uint64_t> closed;
    bool interrupted = false;
    std::optional<fake_host::Service> service;
    // Each capture grant takes two numbers in a row, so the first grant in a test carries 100 and
    // 101 and the next one 102 and 103.
    std::uint64_t nextHandle = 100;
    // When false, the grant still arrives with its payload as the service made it, but the handle
    // list beside it is empty.
    bool sendHandles = true;
    // Reads the type from each recorded message as a 16-bit number at offset 2, just after the
    // version. The result is a copy, so it can be compared without holding the lock.
    std::vector<std::uint16_t> sentTypes() {
        std::lock_guard lock(mutex);
        std::vector<std::uint16_t> out;
        for (const auto& m : sent)
            out.push_back(wire::getU16(m, 2));
        return out;
    }
    // Empties the request log and nothing else: queued replies, closed handles and the handle
    // counter stay as they are.
    void clear() {
        std::lock_guard lock(mutex);
        sent.clear();
    }
    // Queues a message no request asked for. It does not appear in `sent`, which holds what the
    // agent wrote.
    void pushEvent(wire::Type type) {
        std::lock_guard lock(mutex);
        inbox.emplace_back(fake_host::Service::event(type), std::vector<std::uint64_t>{});
        changed.notify_all();
    }
};

class MemoryTransport : public BrokerTransport {
public:
    // Keeps a reference, so the `Wire` must outlive the transport and the bridge that owns it.
    explicit MemoryTransport(Wire& w) : _w(w) {}
    bool open(std::uint32_t& pid) override {
        pid = kServicePid;
        _open = true;
        return true;
    }
    bool isOpen() const override { return _open; }
    // Answers during the write: the request is logged, the fake computes its reply and the reply
    // is queued, all under one lock. Log order and reply order therefore agree. A request the fake
    // leaves unanswered is logged but queues nothing.
    bool write(const wire::Bytes& message) override {
        std::lock_guard lock(_w.mutex);
        _w.sent.push_back(message);
        auto answer = _w.service->answer(message);
        if (answer) {
            std::vector<std::uint64_t> handles;
            // Handles go only with replies the fake marks as carrying frames; every other reply
            // gets an empty list.
            if (answer->withFrames && _w.sendHandles) {
                handles = {_w.nextHandle, _w.nextHandle + 1};
                _w.nextHandle += 2;
            }
            _w.inbox.emplace_back(answer->reply, handles);
            _w.changed.notify_all();
        }
        return true;
    }
    bool read(wire::Bytes& buffer, std::vector<std::uint64_t>& handles) override {
        std::unique_lock lock(_w.mutex);
        // The condition is checked before sleeping, so a reply queued before the reader arrives is
        // not missed, and a spurious wake-up goes back to waiting.
        _w.changed.wait(lock, [this] { return _w.interrupted || !_w.inbox.empty(); });
        // An interrupt wins over messages still in the queue: they are left there and the reader
        // is told to end.
        if (_w.interrupted)
            return false;
        buffer = std::move(_w.inbox.front().first);
        handles = std::move(_w.inbox.front().second);
        _w.inbox.pop_front();
        return true;
    }
    // Wakes a blocked `read`. The flag is not cleared again, so later reads on the same `Wire`
    // also return false at once.
    void interrupt() override {
        std::lock_guard lock(_w.mutex);
        _w.interrupted = true;
        _w.changed.notify_all();
    }
    // Closing is only recorded. A test can then compare the exact list, which shows a leaked
    // handle as missing and a double close as a repeat.
    void closeHandle(std::uint64_t handle) override {
        std::lock_guard lock(_w.mutex);
        _w.closed.push_back(handle);
    }
    void close() override { _open = false; }

private:
    Wire& _w;
    bool _open = false;
};

class TestHost : public AgentHost {
public:
    explicit TestHost(Wire& w) : _w(w) {
        header.fill(0);
        // Describes a picture of 32 rows of 256 bytes, 8192 bytes in all. This matches the frames
        // size the rig gives the service, so the header passes the bridge's checks unless a test
        // changes it.
        shared_frames::writeHeader(header.data(), {64, 32, 256}, 0);
    }
    // Locked because messages about service events arrive while the test thread is polling
    // `takePosts`.
    void post(Message m) override {
        std::lock_guard lock(_mutex);
        posts.push_back(m);
    }
    std::unique_ptr<BrokerTransport> makeTransport() override {
        return std::make_unique<MemoryTransport>(_w);
    }
    bool allowHandleDuplication() override { return true; }
    bool handlesBesideMessages() const override { return beside; }
    bool beside = true;
    // Records the display before answering. A false answer, from `exports` being off, makes
    // `start` fail.
    bool enableFrames(const std::string& display) override {
        enabled = display;
        calls.push_back("enable");
        return exports;
    }
    // Logs the call and its numbers even when it then reports a missing export, so a test can tell
    // a refused attach from one that was not tried.
    Attach attachFrames(std::uint64_t mapping, std::uint64_t event, std::uint64_t size) override {
        calls.push_back("attach");
        attached = {mapping, event, size};
        return !exports ? Attach::missing : attachAnswer;
    }
    void detachFrames() override { calls.push_back("detach"); }
    // Without a value the size of the mapping is unknown, and a session still begins. With a value
    // smaller than the size the service claims, the begin fails.
    std::optional<std::uint64_t> mappingSize(std::uint64_t) override { return realSize; }
    // Whatever the handle, the bridge sees the one `header` array, so a test sets the picture or
    // the flags by writing words there before the session begins.
    const std::uint8_t* mapHeader(std::uint64_t) override { return header.data(); }
    void unmapHeader(const std::uint8_t*) override { calls.push_back("unmap"); }

    // Takes the messages out as it returns them, so each is seen once. A caller that polls must
    // gather the results itself.
    std::vector<Message> takePosts() {
        std::lock_guard lock(_mutex);
        return std::exchange(posts, {});
    }

    std::array<std::uint8_t, shared_frames::kHeaderSize> header{};
    std::optional<std::string> enabled;
    bool exports = true;
    Attach attachAnswer = Attach::attached;
    std::optional<std::uint64_t> realSize;
    // In the order of the arguments: mapping, event, size.
    std::array<std::uint64_t, 3> attached{};
    std::vector<std::string> calls;

private:
    Wire& _w;
    std::mutex _mutex;
    std::vector<Message> posts;
};

// A messenger end that keeps what the bridge sends to the app.
class AppSide : public BinaryMessenger {
public:
    // Keeps the method name alone. The reply callback is not called, so the bridge gets no answer
    // from the app here.
    void send(const std::string&, MessageBytes message, ReplyCallback) override {
        calls.push_back(codec::decodeMethodCall(message).method);
    }
    // Stored so that a test can see whether the bridge took its handler back when it was
    // destroyed.
    void setHandler(const std::string&, MessageHandler h) override { handler = std::move(h); }
    std::vector<std::string> calls;
    MessageHandler handler;
};

// Filled with 7 so that a copy cut short shows: the last byte of a full ticket, at index 339, must
// still be 7. Sizes other than 340 make tickets the bridge does not take.
Value ticket(std::size_t size) {
    return Value::binary(std::vector<std::uint8_t>(size, 7));
}

// Turns a message type into the 16-bit number `sentTypes` returns, so that lists of both compare
// directly.
constexpr auto T = [](wire::Type t) { return std::uint16_t(t); };

}  // namespace

class TestHostAgentBridge : public QObject {
    Q_OBJECT

    struct Rig {
        // The member order matters. The host holds a reference to `w`, and the bridge uses the app
        // and the host, so the bridge is declared last and is destroyed before what it refers to.
        Wire w;
        TestHost host{w};
        AppSide app;
        std::unique_ptr<HostAgentBridge> bridge;
        explicit Rig(fake_host::Options options = {}) {
            w.service.emplace(options, kServicePid, [](const wire::Bytes& m) {
                return std::optional<std::string>("sig:" + std::string(m.begin(), m.end()));
            });
            // Header plus 256 bytes times 32 rows, the same picture `TestHost` writes into its
            // header. If one changes without the other, the check of the picture against the size
            // can fail.
            w.service->setFramesSize(shared_frames::kHeaderSize + 256 * 32);
            bridge = std::make_unique<HostAgentBridge>(app, host);
        }
        // Runs one call and insists on exactly one answer before `handle` returns. The callback
        // writes to locals of this function, so a later answer would reach variables that are
        // gone. It uses `qFatal` because the `QVERIFY` macros return without a value and do not
        // fit a function that returns a `Reply`.
        Reply call(const std::string& method, const Value& arguments = Value::object()) {
            Reply out;
            bool answered = false;
            bridge->handle(method, arguments, [&](Reply r) {
                if (answered)
                    qFatal("%s answered twice", method.c_str());
                answered = true;
                out = std::move(r);
            });
            if (!answered)
                qFatal("%s was not answered", method.c_str());
            return out;
        }
        // A begun session with control granted, and the log cleared.
        void controlled() {
            // The order is needed: granting control before a session with control has begun is
            // denied. A failed check here returns to the calling test, which is marked as failed
            // but goes on running.
            QVERIFY(call("host.sessionBegin", Value{{"control", true}}).isSuccess());
            QVERIFY(call("authorize", Value{{"enabled", true}}).isSuccess());
            QVERIFY(bridge->control());
            w.clear();
        }
        // Picks the input packets out of the log and decodes them, leaving out other requests. The
        // size is checked first, since the parsed result is used without testing that it exists.
        std::vector<wire::InputPacket> inputs() {
            std::lock_guard lock(w.mutex);
            std::vector<wire::InputPacket> out;
            for (const auto& m : w.sent) {
                if (wire::getU16(m, 2) == std::uint16_t(wire::Type::input)) {
                    if (m.size() != wire::kHeaderSize + wire::kInputPacketSize)
                        qFatal("an input packet of %zu bytes", m.size());
                    out.push_back(*wire::parseInput(wire::View(m).subspan(wire::kHeaderSize)));
                }
            }
            return out;
        }
    };

private slots:
    // `size` counts bytes while `prefix` is in hex, two digits per byte. The prefix covers just
    // the leading part of a payload; the rest is held to its length alone.
    void payloadBytes_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("size");
        QTest::addColumn<QByteArray>("prefix");
        const auto b = [](const wire::Bytes& v) {
            return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size()));
        };
        wire::Ticket t;
        t.fill(9);
        QTest::newRow("hello") << b(wire::helloRequest()) << 8 << QByteArray("0100000000000100");
        // Shows the 16-byte header, little-endian: version 1, type 11 (`0b00`), the number
        // 0x01020304 as `04030201`, the payload length 3, and four zero bytes. With three payload
        // bytes that makes 19.
        QTest::newRow("header") << b(wire::message(wire::Type::input, 0x01020304, wire::Bytes(3, 0xee)))
                                << 19 << QByteArray("01000b00040302010300000000000000eeeeee");
        // The size does not depend on the message: eight bytes in front, then room for 1024, makes
        // 1032. The message length, 2, is the second word, ahead of the bytes of "ab".
        QTest::newRow("sign") << b(*wire::signRequest(wire::Bytes{'a', 'b'})) << 1032
                              << QByteArray("01000000020000006162");
        // Eight bytes come before the 340 of the ticket, 348 in all. The ninth byte is therefore
        // the ticket's first, 9 here; in the row without a ticket it is 0 and the block keeps its
        // size.
        QTest::newRow("begin control ticket") << b(wire::sessionBeginBlock({true, t})) << 348
                                              << QByteArray("030000000100000009");
        QTest::newRow("begin view only") << b(wire::sessionBeginBlock({false, {}})) << 348
                                         << QByteArray("010000000000000000");
        QTest::newRow("restart") << b(wire::restartBlock(t)) << 348
                                 << QByteArray("010000000000000009");
        QTest::newRow("capture") << b(wire::captureRequest(3)) << 8
                                 << QByteArray("030000001e000000");
        QTest::newRow("index") << b(wire::indexRequest(1)) << 8 << QByteArray("0100000000000000");
        wire::InputPacket pointer;
        pointer.kind = 1;
        pointer.phase = 1;
        pointer.button = 2;
        pointer.x = 32768;
        pointer.y = 65535;
        // 32768 is 0x8000 and travels as `0080`; 65535 travels as `ffff`. The 528 bytes are 16 of
        // fixed fields and room for 256 text units of two bytes, whatever the kind of input.
        QTest::newRow("pointer") << b(wire::packInput(pointer)) << 528
                                 << QByteArray("01010200" "0080ffff" "00000000" "0000" "0000");
        wire::InputPacket scroll;
        scroll.kind = 3;
        scroll.amount = -120;
        // The amount is a signed 32-bit number at offset 8: -120 is 0xffffff88, which is
        // `88ffffff` with the low byte first.
        QTest::newRow("scroll") << b(wire::packInput(scroll)) << 528
                                << QByteArray("03000000" "00000000" "88ffffff");
        wire::InputPacket text;
        text.kind = 4;
        text.text = u"A\t";
        // The length at offset 14 counts UTF-16 units, not bytes: "A" and a tab give 2, then
        // `4100` and `0900`.
        QTest::newRow("text") << b(wire::packInput(text)) << 528
                              << QByteArray("04000000" "00000000" "00000000" "0000" "0200" "41000900" "0000");
        // The device id stands as 36 plain bytes with no length before it. The server text does
        // have one: `01000000`, then 0x73 for "s".
        QTest::newRow("configuration")
            << b(wire::packConfiguration({std::string(36, 'd'), "s", "2", true})) << 212
            << QByteArray(36, 'd').toHex() + "0100000073";
    }
    void payloadBytes() {
        QFETCH(QByteArray, bytes);
        QFETCH(int, size);
        QFETCH(QByteArray, prefix);
        QCOMPARE(bytes.size(), size);
        // Both sides are hex here, so a prefix of 16 digits compares the first 8 bytes.
        QCOMPARE(bytes.toHex().left(prefix.size()), prefix);
    }

    void parsersRefuseWrongSizes() {
        // One byte less than the 16-byte header.
        QVERIFY(!wire::parseMessage(wire::Bytes(15, 0)));
        auto m = wire::message(wire::Type::reply, 1, wire::Bytes(4, 0));
        m.push_back(0);  // one byte more than the header says
        QVERIFY(!wire::parseMessage(m));
        m = wire::message(wire::Type::reply, 1, {});
        m[0] = 2;  // version
        QVERIFY(!wire::parseMessage(m));
        // Checks both ends of the allowed length: an empty message and one of 1025 bytes are
        // refused, while 1024 bytes still fit.
        QVERIFY(!wire::signRequest(wire::Bytes{}));
        QVERIFY(!wire::signRequest(wire::Bytes(1025, 'a')));
        QVERIFY(wire::signRequest(wire::Bytes(1024, 'a')));
        // The texts themselves are short; it is the 129 passed after the configuration that must
        // be refused, and in the next case the 33.
        auto config = wire::packConfiguration({std::string(36, 'd'), "s", "0", false}, 129);
        QVERIFY(!wire::parseConfiguration(config));
        config = wire::packConfiguration({std::string(36, 'd'), "s", "0", false}, {}, 33);
        QVERIFY(!wire::parseConfiguration(config));
        const auto good = wire::parseConfiguration(
            wire::packConfiguration({std::string(36, 'd'), "https://x", "7", true}));
        QVERIFY(good && good->server == "https://x" && good->display == "7" && good->secureAttention);
        auto sign = wire::packSignReply("abc");
        QCOMPARE(*wire::parseSignReply(sign), std::string("abc"));
        // The reply that parsed a line earlier must be refused once its first byte says 129,
        // though its real size has not changed.
        sign[0] = 129;
        QVERIFY(!wire::parseSignReply(sign));
        QVERIFY(!wire::parseCaptureGrant(wire::Bytes(23, 0)));
    }

    void coordinatesAndIndexes() {
        // The expected values fit a scale of 65536 held to 0..65535: 0.5 gives 32768, 1 would give
        // 65536 and is held to 65535, and -1 is held to 0. The 0.99999 row tells the scale apart:
        // 65535.3 becomes 65535, where rounding on a scale of 65535 would give 65534.
        const std::pair<double, int> coordinates[] = {
            {-1, 0}, {0, 0}, {0.5, 32768}, {1, 65535}, {0.99999, 65535}, {1e-9, 0}, {0.25, 16384}};
        for (const auto& [v, expected] : coordinates)
            QCOMPARE(int(toWireCoordinate(v)), expected);
        QCOMPARE(readDisplayIndex("0").value(), 0u);
        QCOMPARE(readDisplayIndex("07").value(), 7u);
        // An index is 0 to 7 in plain digits, with no sign, space or trailing letter. The last two
        // catch overflow: 4294967296 is 2 to the 32nd and would wrap to 0 in 32 bits, and the
        // longer number does not fit in 64 bits.
        for (const char* bad : {"", "8", "-1", "1a", " 1", "4294967296", "99999999999999999999"})
            QVERIFY2(!readDisplayIndex(bad), bad);
    }

    void startsWithHelloThenConfiguration() {
        fake_host::Options options;
        options.configuration.display = "3";
        Rig rig(options);
        QVERIFY(rig.bridge->start());
        // The whole list is compared, so starting must not begin a session or a capture by itself.
        QCOMPARE(rig.w.sentTypes(), (std::vector<std::uint16_t>{T(wire::Type::hello),
                                                                T(wire::Type::configuration)}));
        // Skips the 16-byte header to compare the payload alone.
        QCOMPARE(hex(wire::Bytes(rig.w.sent[0].begin() + 16, rig.w.sent[0].end())),
                 std::string("0100000000000100"));
        // The display comes from the service's configuration, so the frames can be enabled only
        // after that reply.
        QCOMPARE(rig.host.enabled.value(), std::string("3"));
    }

    void startFails_data() {
        QTest::addColumn<bool>("wrongPid");
        QTest::addColumn<bool>("exports");
        QTest::newRow("hello names another process") << true << true;
        QTest::newRow("app library lacks the frames") << false << false;
    }
    void startFails() {
        QFETCH(bool, wrongPid);
        QFETCH(bool, exports);
        fake_host::Options options;
        options.wrongPid = wrongPid;
        Rig rig(options);
        // Must be set before `start`, which is where the frames are enabled.
        rig.host.exports = exports;
        QVERIFY(!rig.bridge->start());
        if (wrongPid)  // nothing after the hello
            QCOMPARE(rig.w.sentTypes(), (std::vector<std::uint16_t>{T(wire::Type::hello)}));
    }

    void configurationAndFixedRows() {
        fake_host::Options options;
        options.configuration = {"00000000-0000-4000-8000-00000000000a", "https://zorv.test", "1",
                                 true};
        Rig rig(options);
        QVERIFY(rig.bridge->start());
        // This row takes a null argument. Comparing the dumped text checks the whole map, so an
        // extra key fails as well as a wrong value.
        Reply r = rig.call("host.serviceConfiguration", nullptr);
        QCOMPARE(r.value.dump(), Value({{"deviceId", "00000000-0000-4000-8000-00000000000a"},
                                        {"server", "https://zorv.test"},
                                        {"display", "1"}})
                                     .dump());
        r = rig.call("permissions");
        QCOMPARE(r.value.dump(),
                 Value({{"input", true},
                        {"screen", true},
                        {"secureAttention", true},
                        {"reason", "Input is granted by the Zorv host service for each session."}})
                     .dump());
        QVERIFY(rig.call("lockScreen").value == false);
        // These rows answer without needing a map, so the bare number 5 does no harm.
        QVERIFY(rig.call("sessionFocus", 5).value.is_null());
        QVERIFY(rig.call("sessionClipboardRead", 5).isSuccess());
        for (const char* method : {"vault.read", "elevated", "startup.get", "host.publicKey"})
            QVERIFY2(rig.call(method).isNotImplemented(), method);
        // Past the fixed rows a call needs a map.
        QVERIFY(rig.call("privacy.mode", true).isNotImplemented());
        QVERIFY(rig.call("privacy.mode", Value{{"on", true}}).value == true);
        // The value must be a real boolean: the number 1 does not count as true.
        QVERIFY(rig.call("privacy.mode", Value{{"on", 1}}).value == false);
        // 8 is one past the last display index; the call is answered with false, not with an
        // error.
        QVERIFY(rig.call("selectDisplay", Value{{"sourceId", "8"}}).value == false);
        QVERIFY(rig.call("selectDisplay", Value{{"sourceId", "2"}}).value == true);
        QCOMPARE(rig.call("displayIdentity", Value{{"sourceId", "3"}}).value.get<std::string>(),
                 std::string("display:3"));
        // The id must be a string. The number 3 gives null here, where the string "3" gives
        // "display:3".
        QVERIFY(rig.call("displayIdentity", Value{{"sourceId", 3}}).value.is_null());
        QVERIFY(rig.call("host.secureAttention").value == false);  // control is off
        r = rig.call("host.sessionChallenge");
        QCOMPARE(r.value.get<std::string>().size(), std::size_t(36));
        r = rig.call("host.sign", Value{{"message", "hi"}});
        QCOMPARE(r.value.get<std::string>(), std::string("sig:hi"));
        // The same limits as the sign request itself, 1 to 1024 bytes, reported as `HOST_KEY`.
        for (const Value& bad : {Value{{"message", ""}}, Value{{"message", std::string(1025, 'a')}}})
            QCOMPARE(rig.call("host.sign", bad).code, std::string("HOST_KEY"));
    }

    // Texts the service makes must travel as codec strings; bytes that are not UTF-8 fail
    // their row instead of producing an answer that cannot be encoded.
    void serviceTextsThatAreNotUtf8() {
        fake_host::Options options;
        // The byte 0xff cannot occur in UTF-8. The bridge still starts; just the row that would
        // return this text answers null.
        options.configuration.server = "http://\xff";
        Rig rig(options);
        QVERIFY(rig.bridge->start());
        QVERIFY(rig.call("host.serviceConfiguration").value.is_null());
        Rig signer;
        // Replaces the service the rig built, before `start` first talks to it. The frames size
        // set by the rig is lost with the old one, which does not matter here because no session
        // begins.
        signer.w.service.emplace(fake_host::Options{}, kServicePid, [](const wire::Bytes&) {
            // 0xc3 opens a two-byte sequence and 0x28 cannot continue one, so the signature cannot
            // travel as text.
            return std::optional<std::string>("\xc3\x28");
        });
        QVERIFY(signer.bridge->start());
        QCOMPARE(signer.call("host.sign", Value{{"message", "m"}}).code, std::string("HOST_KEY"));
    }

    void refusedRows_data() {
        // The number of the request the fake will refuse; it must match the request the method in
        // the same row sends.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("code");
        QTest::newRow("challenge") << 17 << "host.sessionChallenge" << "SESSION_DENIED";
        QTest::newRow("cancel restart") << 14 << "host.cancelRestart" << "RESTART_BLOCKED";
        QTest::newRow("restart") << 13 << "host.restart" << "RESTART_BLOCKED";
        QTest::newRow("renew") << 18 << "host.sessionRenew" << "SESSION_DENIED";
        QTest::newRow("sign") << 3 << "host.sign" << "HOST_KEY";
        QTest::newRow("begin") << 4 << "host.sessionBegin" << "SESSION_DENIED";
    }
    void refusedRows() {
        QFETCH(int, type);
        QFETCH(QString, method);
        QFETCH(QString, code);
        fake_host::Options options;
        options.refuse = std::uint16_t(type);
        Rig rig(options);
        QVERIFY(rig.bridge->start());
        // One map serves all the rows. The ticket and message have to be valid: a renewal with a
        // bad ticket or a signing with an empty message fails with the same code as a refusal, and
        // the row would pass without testing the service's answer.
        const Reply r = rig.call(method.toStdString(),
                                 Value{{"ticket", ticket(340)}, {"message", "m"}});
        QCOMPARE(QString::fromStdString(r.code), code);
    }

    void sessionBegin() {
        Rig rig;
        QVERIFY(rig.bridge->start());
        // Drops the hello and the configuration request from `start`, so that the list below
        // begins with the session.
        rig.w.clear();
        QVERIFY(rig.call("host.sessionBegin", Value{{"control", true}, {"ticket", ticket(340)}})
                    .isSuccess());
        // Every begin first ends what was there.
        QCOMPARE(rig.w.sentTypes(),
                 (std::vector<std::uint16_t>{T(wire::Type::revokeInput), T(wire::Type::sessionEnd),
                                             T(wire::Type::sessionBegin),
                                             T(wire::Type::configuration),
                                             T(wire::Type::startCapture)}));
        // Index 2 is the begin request, after the two that end the earlier session, and 16 skips
        // the header. The last ticket byte shows that all 340 arrived.
        const auto begin = *wire::parseSessionBeginBlock(wire::View(rig.w.sent[2]).subspan(16));
        QVERIFY(begin.control && begin.ticket && (*begin.ticket)[339] == 7);
        // The first grant's handles, in the order mapping then event. They are the numbers
        // delivered beside the message.
        QCOMPARE(rig.host.attached[0], std::uint64_t(100));
        QCOMPARE(rig.host.attached[1], std::uint64_t(101));
        QVERIFY(rig.bridge->sessionBegun());
        // A ticket of another length is no ticket.
        rig.w.clear();
        // One byte short, the ticket is left out and the begin still succeeds. With no "control"
        // key the session is view only. The log was cleared, so the begin request is at index 2
        // again.
        QVERIFY(rig.call("host.sessionBegin", Value{{"ticket", ticket(339)}}).isSuccess());
        const auto second = *wire::parseSessionBeginBlock(wire::View(rig.w.sent[2]).subspan(16));
        QVERIFY(!second.control && !second.ticket);
    }

    void sessionBeginFailures_data() {
        QTest::addColumn<QString>("display");
        QTest::addColumn<qint64>("realSize");
        QTest::addColumn<bool>("exports");
        QTest::addColumn<bool>("badHeader");
        QTest::addColumn<QString>("message");
        // 4096 bytes of header and 8192 of picture make 12288, the size the service claims. The
        // row with one byte less has a mapping smaller than that claim.
        const qint64 size = 4096 + 256 * 32;
        QTest::newRow("display 8") << "8" << size << true << false
                                   << "The host service has no approved display.";
        QTest::newRow("display not a number") << "x1" << size << true << false
                                              << "The host service has no approved display.";
        QTest::newRow("size past the mapping") << "0" << size - 1 << true << false
                                               << "The shared frames could not be mapped.";
        // The header is changed to 33 rows: 33 times 256 is 8448 bytes, more than the 8192 that
        // follow the header.
        QTest::newRow("picture past the size") << "0" << size << true << true
                                               << "The shared frames could not be mapped.";
        QTest::newRow("no attach export") << "0" << size << false << false
                                          << "The shared frames could not be mapped.";
    }
    void sessionBeginFailures() {
        QFETCH(QString, display);
        QFETCH(qint64, realSize);
        QFETCH(bool, exports);
        QFETCH(bool, badHeader);
        QFETCH(QString, message);
        fake_host::Options options;
        options.configuration.display = display.toStdString();
        Rig rig(options);
        QVERIFY(rig.bridge->start());
        // Changed after `start`, which would itself fail without the exports. The failure then
        // falls in the begin, at the attach.
        rig.host.exports = exports;
        rig.host.realSize = std::uint64_t(realSize);
        if (badHeader)
            shared_frames::writeWord(rig.host.header.data(), shared_frames::kHeightOffset, 33);
        rig.w.clear();
        const Reply r = rig.call("host.sessionBegin", Value{{"control", true}});
        QCOMPARE(r.code, std::string("SESSION_DENIED"));
        QCOMPARE(QString::fromStdString(r.message), message);
        QVERIFY(!rig.bridge->sessionBegun());
        const auto types = rig.w.sentTypes();
        // The failed begin is ended with both requests.
        QCOMPARE(types.back(), T(wire::Type::sessionEnd));
        QCOMPARE(types[types.size() - 2], T(wire::Type::revokeInput));
        if (display == "0") {  // the handles came and were closed, never leaked
            std::lock_guard lock(rig.w.mutex);
            // The exact list shows that each handle was closed once. When the frames cannot be
            // attached, the bridge still owns both and has to close them.
            QCOMPARE(rig.w.closed, (std::vector<std::uint64_t>{100, 101}));
        }
    }

    // Without descriptors beside it, the grant's numbers name nothing of ours: never used, never
    // closed.
    void grantWithoutDescriptors() {
        Rig rig;
        QVERIFY(rig.bridge->start());
        rig.w.sendHandles = false;
        const Reply r = rig.call("host.sessionBegin");
        QCOMPARE(r.message, std::string("The shared frames could not be mapped."));
        // Attaching must not even be tried, since there is no handle that belongs to this process.
        QVERIFY(rig.host.calls.end() ==
                std::find(rig.host.calls.begin(), rig.host.calls.end(), "attach"));
        std::lock_guard lock(rig.w.mutex);
        QVERIFY(rig.w.closed.empty());
    }

    void claimedSizeBelowHeaderAttachesWithoutView() {
        fake_host::Options options;
        // 100 bytes cannot hold the header, so the bridge attaches with that size but does not
        // read the header.
        options.claimSize = 100;
        options.helloFlags = 1;
        Rig rig(options);
        QVERIFY(rig.bridge->start());
        // Both sides now offer horizontal scrolling, yet the capability must stay false, because
        // this flag lies in a header the bridge does not look at.
        shared_frames::writeWord(rig.host.header.data(), shared_frames::kFlagsOffset, 1);
        QVERIFY(rig.call("host.sessionBegin").isSuccess());
        QCOMPARE(rig.host.attached[2], std::uint64_t(100));
        QVERIFY(rig.call("sessionCapabilities").value["horizontalScroll"] == false);
    }

    void horizontalScrollNeedsBothBits_data() {
        QTest::addColumn<int>("hello");
        QTest::addColumn<int>("frame");
        QTest::addColumn<bool>("available");
        QTest::newRow("both") << 1 << 1 << true;
        QTest::newRow("hello only") << 1 << 0 << false;
        QTest::newRow("frames only") << 0 << 1 << false;
        // The value 2 sets another bit on both sides, so this row fails if the bridge tests for
        // non-zero instead of the one bit.
        QTest::newRow("other bits") << 2 << 2 << false;
    }
    void horizontalScrollNeedsBothBits() {
        QFETCH(int, hello);
        QFETCH(int, frame);
        QFETCH(bool, available);
        fake_host::Options options;
        options.helloFlags = std::uint16_t(hello);
        Rig rig(options);
        QVERIFY(rig.bridge->start());
        shared_frames::writeWord(rig.host.header.data(), shared_frames::kFlagsOffset,
                                 std::uint32_t(frame));
        // False in every row, even the one with both bits set: before a session begins there are
        // no frames to read a flag from.
        QVERIFY(rig.call("sessionCapabilities").value["horizontalScroll"] == false);
        rig.controlled();
        const Value caps = rig.call("sessionCapabilities").value;
        QCOMPARE(caps["horizontalScroll"].get<bool>(), available);
        QCOMPARE(caps.dump(), Value({{"horizontalScroll", available},
                                     {"editableFocus", false},
                                     {"clipboardRead", Value::array()},
                                     {"clipboardWrite", Value::array()},
                                     {"clipboardRevision", false},
                                     {"clipboardOwner", false},
                                     {"clipboardGuardedKeys", false}})
                                  .dump());
        // The fraction is cut toward zero: -240.9 becomes -240, where rounding down would give
        // -241.
        const Reply r = rig.call("input", Value{{"action", "scroll"}, {"deltaX", -240.9}});
        QCOMPARE(r.isSuccess(), available);
        const auto sent = rig.inputs();
        // When the capability is missing, the bridge refuses the scroll itself and no packet goes
        // out.
        QCOMPARE(sent.size(), std::size_t(available ? 1 : 0));
        if (available)
            QVERIFY(sent[0].kind == 5 && sent[0].amount == -240);
    }

    void inputMapping_data() {
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<QByteArray>("expected");  // kind:field=value per packet, ';' between
        // The seven numbers are kind, phase, button, x, y, amount and virtual key. Here "down" is
        // phase 1, 0.5 becomes 32768 and 1 becomes 65535. For a text the column holds just the
        // kind and the number of units.
        QTest::newRow("pointer") << QByteArray(R"({"action":"pointer","phase":"down","x":0.5,"y":1,"button":1})")
                                 << true << QByteArray("1 1 1 32768 65535 0 0");
        // A missing button counts as 0, unlike a missing x, which is refused further down.
        QTest::newRow("pointer missing button") << QByteArray(R"({"action":"pointer","phase":"move","x":0,"y":0.25})")
                                                << true << QByteArray("1 0 0 0 16384 0 0");
        // A fraction is refused, not cut to button 1.
        QTest::newRow("button 1.5") << QByteArray(R"({"action":"pointer","phase":"down","x":0.5,"y":0.5,"button":1.5})")
                                    << false << QByteArray();
        QTest::newRow("button 3") << QByteArray(R"({"action":"pointer","phase":"up","x":0.5,"y":0.5,"button":3})")
                                  << false << QByteArray();
        // Out of range is refused here, although `toWireCoordinate` alone would hold the value to
        // the edge.
        QTest::newRow("x past 1") << QByteArray(R"({"action":"pointer","phase":"move","x":1.01,"y":0.5})")
                                  << false << QByteArray();
        QTest::newRow("x missing") << QByteArray(R"({"action":"pointer","phase":"move","y":0.5})")
                                   << false << QByteArray();
        QTest::newRow("phase unknown") << QByteArray(R"({"action":"pointer","phase":"drag","x":0,"y":0})")
                                       << false << QByteArray();
        QTest::newRow("scroll") << QByteArray(R"({"action":"scroll","delta":-120.7})") << true
                                << QByteArray("3 0 0 0 0 -120 0");
        // A missing delta counts as 0, and the packet is still sent.
        QTest::newRow("scroll zero") << QByteArray(R"({"action":"scroll"})") << true
                                     << QByteArray("3 0 0 0 0 0 0");
        QTest::newRow("scroll too far") << QByteArray(R"({"action":"scroll","delta":1200.5})") << false
                                        << QByteArray();
        // The frame header of this rig has no flags set, so sideways scrolling is unavailable.
        QTest::newRow("scroll sideways unavailable") << QByteArray(R"({"action":"scroll","deltaX":10})")
                                                     << false << QByteArray();
        QTest::newRow("key") << QByteArray(R"({"action":"key","key":"KeyA","down":true})") << true
                             << QByteArray("2 0 0 1 0 0 65");
        // "down" must be the boolean true to press. The number 1 is read as a release, so the
        // fourth number is 0.
        QTest::newRow("key up") << QByteArray(R"({"action":"key","key":"Enter","down":1})") << true
                                << QByteArray("2 0 0 0 0 0 13");
        QTest::newRow("key unknown") << QByteArray(R"({"action":"key","key":"Nope"})") << false
                                     << QByteArray();
        QTest::newRow("chord") << QByteArray(R"({"action":"chord","keys":["ControlLeft","KeyC"]})")
                               << false << QByteArray();
        // Inside the raw literal `\t` and `\n` are JSON escapes, so the text is four units: a,
        // tab, b and newline.
        QTest::newRow("text with tab") << QByteArray(R"({"action":"text","text":"a\tb\n"})") << true
                                       << QByteArray("4 t4");
        QTest::newRow("text empty") << QByteArray(R"({"action":"text","text":""})") << false
                                    << QByteArray();
    }
    void inputMapping() {
        QFETCH(QByteArray, packet);
        QFETCH(bool, accepted);
        QFETCH(QByteArray, expected);
        Rig rig;
        QVERIFY(rig.bridge->start());
        rig.controlled();
        const Reply r = rig.call("input", Value::parse(packet.toStdString()));
        if (!accepted) {
            // A bad packet and a refusal by the service share one code and message, so the empty
            // list below is what shows that the bridge stopped it.
            QCOMPARE(r.code, std::string("INPUT_REJECTED"));
            QCOMPARE(r.message, std::string("Invalid input or the host service refused it."));
            QVERIFY(rig.inputs().empty());  // nothing sent
            return;
        }
        QVERIFY(r.isSuccess());
        const auto sent = rig.inputs();
        QCOMPARE(sent.size(), std::size_t(1));
        const auto& p = sent[0];
        // For a text only the kind and the unit count are compared.
        if (p.kind == 4) {
            QCOMPARE(QString::number(p.kind) + " t" + QString::number(p.text.size()),
                     QString::fromLatin1(expected));
            return;
        }
        const QString got = QStringLiteral("%1 %2 %3 %4 %5 %6 %7")
                                .arg(p.kind)
                                .arg(p.phase)
                                .arg(p.button)
                                .arg(p.kind == 2 ? p.down : p.x)
                                .arg(p.y)
                                .arg(p.amount)
                                .arg(p.virtualKey);
        // For a key the fourth column is "down" in place of x.
        QCOMPARE(got, QString::fromLatin1(expected));
    }

    void longTextGoesInTwoPackets() {
        Rig rig;
        QVERIFY(rig.bridge->start());
        rig.controlled();
        std::string text(299, 'x');
        // Three bytes in UTF-8 but one UTF-16 unit. The text is thus 302 bytes and 300 units, and
        // is split as 256 and 44; a split by bytes would give other sizes.
        text += "\xe2\x82\xac";  // one more unit: 300
        QVERIFY(rig.call("input", Value{{"action", "text"}, {"text", text}}).isSuccess());
        const auto sent = rig.inputs();
        QCOMPARE(sent.size(), std::size_t(2));
        QCOMPARE(sent[0].text.size(), std::size_t(256));
        QCOMPARE(sent[1].text.size(), std::size_t(44));
        QCOMPARE(int(sent[1].text.back()), 0x20ac);
        // 513 is one more than two full packets of 256 hold.
        QVERIFY(rig.call("input", Value{{"action", "text"}, {"text", std::string(513, 'y')}})
                    .code == "INPUT_REJECTED");
        QVERIFY(rig.call("input", Value{{"action", "text"}, {"text", "\xff"}}).code ==
                "INPUT_REJECTED");
    }

    void controlRules() {
        Rig rig;
        QVERIFY(rig.bridge->start());
        rig.w.clear();
        // Without control the input is refused with its own code, not as invalid input.
        Reply r = rig.call("input", Value{{"action", "key"}, {"key", "KeyA"}});
        QCOMPARE(r.code, std::string("CONTROL_DISABLED"));
        r = rig.call("authorize", Value{{"enabled", true}});
        QCOMPARE(r.code, std::string("CONTROL_DENIED"));
        // The denied grant still sends a revoke, and no grant request follows it.
        QCOMPARE(rig.w.sentTypes(), (std::vector<std::uint16_t>{T(wire::Type::revokeInput)}));
        QVERIFY(!rig.bridge->control());

        QVERIFY(rig.call("host.sessionBegin", Value{{"control", true}}).isSuccess());
        QVERIFY(rig.call("authorize", Value{{"enabled", true}}).isSuccess());
        QVERIFY(rig.bridge->control());
        rig.w.clear();
        QVERIFY(rig.call("releaseInput").isSuccess());
        QVERIFY(rig.bridge->control());
        // What is held is let go by revoking input and granting it again at once, so control stays
        // on. The order matters: the other way round would leave input revoked.
        QCOMPARE(rig.w.sentTypes(), (std::vector<std::uint16_t>{T(wire::Type::revokeInput),
                                                                T(wire::Type::grantInput)}));
        // Gives up control but not the session, which is why the next `authorize` succeeds without
        // a new begin.
        QVERIFY(rig.call("release").isSuccess());
        QVERIFY(!rig.bridge->control());
        QVERIFY(rig.call("authorize", Value{{"enabled", true}}).isSuccess());
        QVERIFY(rig.call("authorize", Value{{"enabled", false}}).isSuccess());
        QVERIFY(!rig.bridge->control());
        QVERIFY(rig.call("host.sessionRenew", Value{{"ticket", ticket(340)}}).isSuccess());
        rig.w.clear();
        // A ticket of the wrong length is refused before anything is sent, as the empty log below
        // confirms.
        QCOMPARE(rig.call("host.sessionRenew", Value{{"ticket", ticket(20)}}).code,
                 std::string("SESSION_DENIED"));
        QVERIFY(rig.w.sentTypes().empty());
    }

    void serviceEvents() {
        Rig rig;
        QVERIFY(rig.bridge->start());
        QVERIFY(rig.call("host.sessionBegin").isSuccess());
        // The events are read in the order they are pushed, so the messages to the host must come
        // out in the same order.
        rig.w.pushEvent(wire::Type::stopAgent);
        rig.w.pushEvent(wire::Type::sessionClosed);
        rig.w.pushEvent(wire::Type::hello);  // not an event the agent knows: ignored
        std::vector<AgentHost::Message> posts;
        // The events arrive on the reader's side, so the test polls. `takePosts` empties the list
        // each time, so the messages are gathered across attempts. The extra parentheses keep the
        // macro from splitting the lambda at a comma.
        QTRY_VERIFY(([&] {
            for (auto m : rig.host.takePosts())
                posts.push_back(m);
            return posts.size() >= 2;
        }()));
        QCOMPARE(posts, (std::vector<AgentHost::Message>{AgentHost::Message::stop,
                                                         AgentHost::Message::sessionClosed}));
        rig.host.calls.clear();
        rig.w.clear();
        // Called directly, in place of a host acting on the message it was posted.
        rig.bridge->sessionClosed();
        // Ended locally before the app hears of it.
        QCOMPARE(rig.host.calls, (std::vector<std::string>{"unmap", "detach"}));
        QCOMPARE(rig.w.sentTypes(), (std::vector<std::uint16_t>{T(wire::Type::revokeInput),
                                                                T(wire::Type::sessionEnd)}));
        QCOMPARE(rig.app.calls, (std::vector<std::string>{"agent.sessionClosed"}));
        rig.bridge->stop();
        QCOMPARE(rig.app.calls.back(), std::string("agent.stop"));
        // The app's answer to being told to stop: this call makes the bridge post `quit` to its
        // host.
        QVERIFY(rig.call("agent.exit").isSuccess());
        QCOMPARE(rig.host.takePosts(), (std::vector<AgentHost::Message>{AgentHost::Message::quit}));
        // Destruction sends nothing and lets the frames go.
        rig.w.clear();
        rig.host.calls.clear();
        // The session has already ended, so there is no header left to unmap and nothing to tell
        // the service; one detach remains.
        rig.bridge.reset();
        QVERIFY(rig.w.sentTypes().empty());
        QCOMPARE(rig.host.calls, (std::vector<std::string>{"detach"}));
        // The app's messenger outlives the bridge, so a handler left behind would call into a
        // destroyed object.
        QVERIFY(!rig.app.handler);
    }
};

// Runs on a core application, so the tests need no display, while the event loop that
// `QTRY_VERIFY` spins is still there.
QTEST_GUILESS_MAIN(TestHostAgentBridge)
#include "tst_runner_host_agent_bridge.moc"
