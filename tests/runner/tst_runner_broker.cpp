// `BrokerClient` over the real Linux broker socket, with this test playing the service, and the
// attacker: a socket served by a process that is not the one in "host.pid", a "host.pid" that
// someone else may write, malformed and oversized messages, replies that answer the wrong
// request, descriptors sent where none belong.
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "runner/core/broker_client.h"
#include "runner/core/wire.h"
#include "runner/linux/unix_broker_transport.h"

using namespace zorv;
using namespace zorv::runner;

namespace {

// The count includes ".", ".." and the descriptor opendir() itself holds, so the number means
// nothing alone. Only the difference between two calls is used, where these extras cancel out.
int openDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

// A service in a thread of this process: answers each request with `script`, which may send
// anything back on the connection.
class Service {
public:
    using Script = std::function<void(int client, const wire::FrameHeader&, wire::View payload)>;

    // The socket is bound and listening before the thread starts, so a client made after this
    // constructor can connect at once: the kernel queues it until serve() accepts.
    Service(const QString& folder, Script script) : _script(std::move(script)) {
        // SOCK_SEQPACKET keeps message boundaries: one send arrives as one recv, which is what
        // lets serve() treat each read as a whole message.
        _server = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        const QByteArray path = (folder + "/broker").toLocal8Bit();
        // The extra byte copies the terminating null. The path and that null must fit into
        // sun_path, so the temporary folder's name has to stay short.
        memcpy(a.sun_path, path.constData(), size_t(path.size()) + 1);
        ::unlink(path.constData());
        // The tests share one folder and the destructor leaves the socket file behind. Without the
        // unlink above, bind would fail with "address in use" for the second service.
        QVERIFY(bind(_server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
        QVERIFY(listen(_server, 2) == 0);
        _thread = std::thread([this] { serve(); });
    }
    // Shutting the sockets down wakes the thread out of accept4() or recv(). The descriptors are
    // closed only after the join, so the thread can't touch a number that has been closed and
    // given out again.
    ~Service() {
        ::shutdown(_server, SHUT_RDWR);
        if (_client >= 0)
            ::shutdown(_client, SHUT_RDWR);
        _thread.join();
        ::close(_server);
        if (_client >= 0)
            ::close(_client);
    }
    // Counts whatever recv() delivered, the hello and messages that fail to parse included.
    int received() const { return _received; }
    // Only shuts the connection down and leaves the close to the destructor. That way it can be
    // called from a script on the serving thread, whose next recv() then returns 0 and ends the
    // loop.
    void hangUp() {
        if (_client >= 0)
            ::shutdown(_client, SHUT_RDWR);
    }

    // Sends one message, with up to four descriptors attached. The kernel duplicates those for the
    // receiver, so the caller still owns its own and must close them.
    static void send(int client, const wire::Bytes& m, const int* fds = nullptr, int count = 0) {
        iovec io{const_cast<std::uint8_t*>(m.data()), m.size()};
        msghdr h{};
        h.msg_iov = &io;
        h.msg_iovlen = 1;
        // Room for four descriptors, which is the upper limit for `count`. The alignment is needed
        // because the buffer is accessed as a cmsghdr.
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)] = {};
        if (count) {
            h.msg_control = control;
            h.msg_controllen = CMSG_SPACE(sizeof(int) * size_t(count));
            cmsghdr* c = CMSG_FIRSTHDR(&h);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            // CMSG_LEN leaves out the trailing padding that CMSG_SPACE counts. On 64-bit Linux one
            // descriptor gives a length of 20 in a space of 24, while two give 24 for both.
            c->cmsg_len = CMSG_LEN(sizeof(int) * size_t(count));
            memcpy(CMSG_DATA(c), fds, sizeof(int) * size_t(count));
        }
        // With MSG_NOSIGNAL a client that has already gone yields an error here, instead of a
        // SIGPIPE that would end the whole test program.
        sendmsg(client, &h, MSG_NOSIGNAL);
    }
    static void reply(int client, std::uint32_t id, std::uint32_t status, wire::View data = {}) {
        send(client, wire::message(wire::Type::reply, id, wire::replyPayload(status, data)));
    }
    // The process id is a parameter so that a test can make the service claim to be a different
    // process from the one serving the socket.
    static void hello(int client, std::uint32_t id, std::uint32_t pid, std::uint16_t flags = 0) {
        reply(client, id, 0, wire::packHelloReply({1, flags, pid}));
    }

private:
    // Serves a single connection, one message at a time, until the peer closes or the socket is
    // shut down. Scripts run on this thread, so the next message is not read before the script
    // returns.
    void serve() {
        _client = accept4(_server, nullptr, nullptr, SOCK_CLOEXEC);
        if (_client < 0)
            return;
        // Larger than the biggest message the tests call valid, 16 header bytes plus 65536 of
        // payload, or 65552. A shorter buffer would lose the rest of such a message, since recv()
        // on this socket type discards what doesn't fit.
        std::vector<std::uint8_t> buffer(70000);
        for (;;) {
            const ssize_t n = recv(_client, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            ++_received;
            const wire::View m(buffer.data(), size_t(n));
            // A message that doesn't parse is counted but never reaches the script. The 16-byte
            // header is cut off only once parsing has accepted the message.
            const auto header = wire::parseMessage(m);
            if (header)
                _script(_client, *header, m.subspan(16));
        }
    }

    Script _script;
    int _server = -1;
    // Written by the serving thread and read by the destructor and hangUp() on others, hence
    // atomic. It stays at -1 until a client is accepted.
    std::atomic<int> _client{-1};
    std::atomic<int> _received{0};
    std::thread _thread;
};

// The old file is removed first so nothing of its mode survives. The mode is then set with chmod,
// because the umask would strip bits at creation: with a umask of 022, a requested 0664 would come
// out as 0644.
void writePid(const QString& folder, qint64 pid, int mode = 0644) {
    const QByteArray path = (folder + "/host.pid").toLocal8Bit();
    ::unlink(path.constData());
    QFile f(QString::fromLocal8Bit(path));
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(QByteArray::number(pid) + "\n");
    f.close();
    ::chmod(path.constData(), mode_t(mode));
}

// The test process is both client and service, so this is the id an honest "host.pid" and an
// honest hello must carry.
const std::uint32_t kOwnPid = std::uint32_t(getpid());

// Honest hello, then `then` for every other request.
Service::Script helloThen(Service::Script then = {}) {
    // `then` is captured by value because the returned function outlives this call. Without a
    // `then`, every request after the hello stays unanswered.
    return [then](int c, const wire::FrameHeader& h, wire::View p) {
        if (h.type == std::uint16_t(wire::Type::hello))
            Service::hello(c, h.id, kOwnPid, 1);
        else if (then)
            then(c, h, p);
    };
}

}  // namespace

class TestBroker : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    QString folder() const { return _dir.path(); }

private slots:
    // Runs before every test function and every data row, though the folder itself is shared by
    // them all.
    void init() { QVERIFY(_dir.isValid()); }

    void honestService() {
        writePid(folder(), getpid());
        Service service(folder(), helloThen([](int c, const wire::FrameHeader& h, wire::View) {
                            Service::reply(c, h.id, 0, wire::Bytes(8, 0xab));
                        }));
        // Declared after the service, so the client is destroyed first, while the service is still
        // there. The other tests keep the same order.
        BrokerClient client(std::make_unique<UnixBrokerTransport>(folder().toStdString()), {}, {});
        QVERIFY(client.connect());
        QVERIFY(client.horizontalScroll());
        std::array<std::uint8_t, 8> out{};
        QCOMPARE(client.request(wire::Type::grantInput, {}, out.data(), 8), 0u);
        // The last of the eight bytes is checked, since a copy that stopped early would leave it
        // at zero.
        QCOMPARE(int(out[7]), 0xab);
    }

    // The socket is there and answers, but the process serving it is not the running service:
    // nothing is sent to it, not even the hello.
    void socketOfAnotherProcessIsRefused_data() {
        QTest::addColumn<int>("mode");
        QTest::addColumn<bool>("otherPid");
        // Only this row has a wrong process id. The other two name the right process, so their
        // refusal can come from the file mode alone.
        QTest::newRow("host.pid names another process") << 0644 << true;
        QTest::newRow("host.pid writable by others") << 0666 << false;
        QTest::newRow("host.pid writable by the group") << 0664 << false;
    }
    void socketOfAnotherProcessIsRefused() {
        QFETCH(int, mode);
        QFETCH(bool, otherPid);
        // The child supplies the id of a living process other than this one. It sleeps until
        // killed, and would leave through _exit() so that the parent's exit handlers don't run
        // twice.
        const pid_t other = fork();
        if (other == 0) {
            pause();
            _exit(0);
        }
        writePid(folder(), otherPid ? other : getpid(), mode);
        {
            Service service(folder(), helloThen());
            // The raw pointer is kept to read error() after the client has taken ownership. It is
            // valid only as long as `client` lives.
            UnixBrokerTransport* transport = new UnixBrokerTransport(folder().toStdString());
            BrokerClient client(std::unique_ptr<BrokerTransport>(transport), {}, {});
            QVERIFY(!client.connect());
            QVERIFY(!transport->error().empty());
            // Gives the serving thread time to count a message, had one been sent. Without the
            // wait a count of zero would prove little.
            QTest::qWait(100);
            QCOMPARE(service.received(), 0);
            // A request on a client that never connected reports 5, the same status the tests
            // expect for a time-out or a malformed reply.
            QCOMPARE(client.request(wire::Type::configuration, {}, nullptr, 0, 100), 5u);
        }
        // The child only ever pauses, so it has to be killed, and waitpid() then collects it so no
        // zombie is left.
        kill(other, SIGKILL);
        waitpid(other, nullptr, 0);
    }

    void helloNamingAnotherProcess() {
        writePid(folder(), getpid());
        Service service(folder(), [](int c, const wire::FrameHeader& h, wire::View) {
            // The pid file and the socket's owner are both right here, so the only thing wrong is
            // the id inside the hello reply. A count of 1 shows the hello went out and nothing
            // followed it.
            Service::hello(c, h.id, kOwnPid + 1);
        });
        BrokerClient client(std::make_unique<UnixBrokerTransport>(folder().toStdString()), {}, {});
        QVERIFY(!client.connect());
        QCOMPARE(service.received(), 1);
    }

    // The folder may still hold the socket file of an earlier test, but nobody listens on it any
    // more. The test checks how long connect() keeps trying, at least 4.5 seconds, and not the
    // number of tries.
    void noServiceGivesUpAfterFiftyTries() {
        writePid(folder(), getpid());
        QElapsedTimer t;
        t.start();
        BrokerClient client(std::make_unique<UnixBrokerTransport>(folder().toStdString()), {}, {});
        QVERIFY(!client.connect());
        QVERIFY(t.elapsed() >= 4500);
    }

    void replyStatuses_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("dataBytes");
        QTest::addColumn<bool>("wrongId");
        QTest::addColumn<int>("expected");
        // The request asks for exactly 8 bytes, so a reply with status 0 and 4 or 9 bytes is
        // turned into 5. A status other than 0 is handed through as it is, whatever data comes
        // with it: 7 with 30 bytes stays 7.
        QTest::newRow("short data") << 0 << 4 << false << 5;
        QTest::newRow("long data") << 0 << 9 << false << 5;
        QTest::newRow("service status") << 7 << 0 << false << 7;
        QTest::newRow("service status with data") << 7 << 30 << false << 7;
        // Status and size are right in this row, so only the id can make the reply unusable.
        QTest::newRow("wrong id times out") << 0 << 8 << true << 5;
    }
    void replyStatuses() {
        QFETCH(int, status);
        QFETCH(int, dataBytes);
        QFETCH(bool, wrongId);
        QFETCH(int, expected);
        writePid(folder(), getpid());
        Service service(folder(), helloThen([=](int c, const wire::FrameHeader& h, wire::View) {
                            Service::reply(c, h.id + (wrongId ? 1 : 0), std::uint32_t(status),
                                           wire::Bytes(size_t(dataBytes), 1));
                        }));
        BrokerClient client(std::make_unique<UnixBrokerTransport>(folder().toStdString()), {}, {});
        QVERIFY(client.connect());
        std::array<std::uint8_t, 8> out{};
        QElapsedTimer t;
        t.start();
        // The limit is 800 ms. A reply with a foreign id must neither satisfy the request nor end
        // it early, which the lower bound of 750 ms below confirms.
        QCOMPARE(client.request(wire::Type::grantInput, {}, out.data(), 8, 800),
                 std::uint32_t(expected));
        if (wrongId)
            QVERIFY(t.elapsed() >= 750);
        // The client goes on: the next request gets its own id.
        QCOMPARE(client.request(wire::Type::grantInput, {}, out.data(), 8, 800),
                 std::uint32_t(expected));
    }

    void eventBesideAWaitingReply() {
        writePid(folder(), getpid());
        // Guards `events`, because the callback may run on another thread than the test body.
        std::mutex m;
        std::vector<std::pair<int, QByteArray>> events;
        // The event is sent ahead of the reply to the same request. The client has to pass it to
        // the callback and keep waiting, and since messages arrive in order, the event must be
        // recorded by the time request() returns.
        Service service(folder(), helloThen([](int c, const wire::FrameHeader& h, wire::View) {
                            Service::send(c, wire::message(wire::Type::stopAgent, 0,
                                                           wire::Bytes{1, 2, 3}));
                            Service::reply(c, h.id, 0);
                        }));
        BrokerClient client(
            std::make_unique<UnixBrokerTransport>(folder().toStdString()),
            [&](std::uint16_t type, const std::uint8_t* p, std::size_t n) {
                std::lock_guard lock(m);
                // The payload is copied, so nothing depends on the pointer once the callback has
                // returned.
                events.emplace_back(type, QByteArray(reinterpret_cast<const char*>(p), qsizetype(n)));
            },
            {});
        QVERIFY(client.connect());
        QCOMPARE(client.request(wire::Type::sessionEnd, {}, nullptr, 0), 0u);
        std::lock_guard lock(m);
        QCOMPARE(events.size(), std::size_t(1));
        QCOMPARE(events[0].first, 0x8004);
        QCOMPARE(events[0].second, QByteArray("\x01\x02\x03"));
    }

    // Whatever ends the reader, the closed callback runs once and every later request fails at
    // once without writing.
    void readerEnds_data() {
        QTest::addColumn<int>("kind");
        QTest::newRow("payload of 65537 bytes") << 0;
        QTest::newRow("truncated frame") << 1;
        QTest::newRow("wrong version") << 2;
        QTest::newRow("service hangs up") << 3;
    }
    void readerEnds() {
        QFETCH(int, kind);
        writePid(folder(), getpid());
        // The script needs the service, which doesn't exist yet when the script is built. It
        // therefore captures this pointer by reference, and the pointer is set before any client
        // connects.
        Service* service = nullptr;
        Service s(folder(), helloThen([kind, &service](int c, const wire::FrameHeader& h, wire::View) {
            switch (kind) {
                case 0:
                    // One byte more than the payload largestPayloadStillPasses() accepts. The type
                    // and id are right, so the size is the only reason to give up.
                    Service::send(c, wire::message(wire::Type::reply, h.id, wire::Bytes(65537, 0)));
                    break;
                case 1: {
                    auto m = wire::message(wire::Type::reply, h.id, wire::replyPayload(0));
                    m[8] = 100;  // claims 100 bytes of payload
                    Service::send(c, m);
                    break;
                }
                case 2: {
                    auto m = wire::message(wire::Type::reply, h.id, wire::replyPayload(0));
                    // The rest of the reply is valid and answers the right id, so the first byte
                    // alone must end the reader.
                    m[0] = 2;
                    Service::send(c, m);
                    break;
                }
                default:
                    service->hangUp();
            }
        }));
        service = &s;
        std::atomic<int> closed{0};
        BrokerClient client(std::make_unique<UnixBrokerTransport>(folder().toStdString()), {},
                            [&] { ++closed; });
        QVERIFY(client.connect());
        QElapsedTimer t;
        t.start();
        QCOMPARE(client.request(wire::Type::grantInput, {}, nullptr, 0), 5u);
        QVERIFY(t.elapsed() < 4000);  // ended by the reader, not by the time-out
        // Retried for a while because the callback may come slightly after the failed request has
        // returned.
        QTRY_COMPARE(closed.load(), 1);
        QVERIFY(client.stopped());
        // The count is taken before the second request and compared after a pause, so a message
        // written in spite of the ended reader would have had time to show up.
        const int before = s.received();
        QCOMPARE(client.request(wire::Type::grantInput, {}, nullptr, 0), 5u);
        QTest::qWait(50);
        QCOMPARE(s.received(), before);
        QCOMPARE(closed.load(), 1);
    }

    void largestPayloadStillPasses() {
        writePid(folder(), getpid());
        // The event with the full payload goes out before the reply, so `seen` is already set when
        // request() returns and needs no waiting.
        Service service(folder(), helloThen([](int c, const wire::FrameHeader& h, wire::View) {
                            Service::send(c, wire::message(wire::Type::sessionClosed, 0,
                                                           wire::Bytes(65536, 1)));
                            Service::reply(c, h.id, 0);
                        }));
        std::atomic<std::size_t> seen{0};
        BrokerClient client(std::make_unique<UnixBrokerTransport>(folder().toStdString()),
                            [&](std::uint16_t, const std::uint8_t*, std::size_t n) { seen = n; },
                            {});
        QVERIFY(client.connect());
        QCOMPARE(client.request(wire::Type::sessionEnd, {}, nullptr, 0), 0u);
        QCOMPARE(seen.load(), std::size_t(65536));
    }

    // Descriptors are kept only with the successful reply that asked for them.
    void descriptorsAreNeverLeaked_data() {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("asked");
        QTest::addColumn<bool>("onEvent");
        QTest::newRow("failed reply") << 3 << true << false;
        QTest::newRow("reply that asked for none") << 0 << false << false;
        QTest::newRow("with an event") << 0 << false << true;
        QTest::newRow("granted") << 0 << true << false;
    }
    void descriptorsAreNeverLeaked() {
        QFETCH(int, status);
        QFETCH(bool, asked);
        QFETCH(bool, onEvent);
        writePid(folder(), getpid());
        Service service(folder(), helloThen([=](int c, const wire::FrameHeader& h, wire::View) {
                            // Both ends live in this process and share one descriptor table. The
                            // script must close its own two after sending, or they would look like
                            // descriptors leaked by the client.
                            const int fds[2] = {eventfd(0, EFD_CLOEXEC), eventfd(0, EFD_CLOEXEC)};
                            if (onEvent) {
                                // In this case the descriptors travel with the event, and the
                                // reply that follows has none. Its 24 bytes match the size asked
                                // for, so the request itself is in order.
                                Service::send(c, wire::message(wire::Type::stopAgent, 0, {}), fds, 2);
                                Service::reply(c, h.id, 0, wire::Bytes(24, 0));
                            } else {
                                Service::send(c,
                                              wire::message(wire::Type::reply, h.id,
                                                            wire::replyPayload(std::uint32_t(status),
                                                                               wire::Bytes(24, 0))),
                                              fds, 2);
                            }
                            ::close(fds[0]);
                            ::close(fds[1]);
                        }));
        BrokerClient client(std::make_unique<UnixBrokerTransport>(folder().toStdString()), {}, {});
        QVERIFY(client.connect());
        QTest::qWait(50);
        // The baseline is taken once the connection is up, so the sockets of both ends are already
        // in it and cancel out later.
        const int before = openDescriptors();
        std::array<std::uint8_t, 24> out{};
        std::vector<std::uint64_t> handles;
        client.request(wire::Type::startCapture, wire::captureRequest(0), out.data(), 24, 2000,
                       asked ? &handles : nullptr);
        // The reply can reach the client before the script has closed its own copies. The pause
        // lets those closes happen before the second count.
        QTest::qWait(50);
        if (status == 0 && asked && !onEvent) {
            QCOMPARE(handles.size(), std::size_t(2));
            QCOMPARE(openDescriptors(), before + 2);
            // Granted descriptors belong to the caller, who has to close them. They arrive as
            // 64-bit values and are narrowed back to int.
            for (auto h : handles)
                ::close(int(h));
        } else {
            QVERIFY(handles.empty());
            QCOMPARE(openDescriptors(), before);
        }
    }
};

// The tests need a core application for qWait() and QTRY_COMPARE, but no display.
QTEST_GUILESS_MAIN(TestBroker)
#include "tst_runner_broker.moc"
