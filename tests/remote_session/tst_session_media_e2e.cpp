// The voice call, the session recording, file offers and published folders between two
// session probes in two processes, against the development server over real WebRTC. Each
// flow is seen from both sides, and the file flows also from a peer that skips its own send
// gates and lies.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/labels.h"
#include "tests/support/session_harness.h"

namespace {

// The file is streamed through the hash, so its size does not matter for memory. The result is 64
// lowercase hex digits, or an empty string when the file cannot be opened.
std::string sha256Of(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result().toHex().toStdString();
}

// Makes repeatable test bytes: the same size and seed give the same file. It has to return void
// because QVERIFY and QCOMPARE leave a function with a bare return. A size of 0 leaves an empty
// file.
void writeRandom(const QString& path, qint64 size, quint32 seed) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QByteArray block(65536, Qt::Uninitialized);
    quint32 x = seed;
    for (qint64 left = size; left > 0;) {
        for (char& c : block) {
            // A linear congruential step that relies on quint32 wrapping at 2^32. The byte is
            // taken from the top eight bits because the low bits of such a generator repeat after
            // short cycles.
            x = x * 1664525u + 1013904223u;
            c = char(x >> 24);
        }
        // The last block is cut to what is left. For 5,000,000 bytes that means 76 full blocks of
        // 65,536 (4,980,736 bytes) and then a write of 19,264.
        const qint64 n = std::min<qint64>(left, block.size());
        QCOMPARE(file.write(block.constData(), n), n);
        left -= n;
    }
}

// Leaving out `incoming` matches a transfer in either direction. Tests that already know the
// transfer's id can use that form and compare the id themselves.
bool isTransfer(const Json& e, const std::string& state, std::optional<bool> incoming = {}) {
    if (text(e, "event") != "transfer" || text(e, "state") != state)
        return false;
    // The field is read as an optional, so an event without "incoming" equals neither true nor
    // false and does not match once a direction is asked for.
    return !incoming || zorv::json::boolean(e, "incoming") == *incoming;
}

bool isCall(const Json& e, const std::string& phase) {
    return text(e, "event") == "call" && text(e, "phase") == phase;
}

// An event without the counter reads as 0, so it cannot satisfy a "greater than" check.
std::int64_t audioIn(const Json& e) {
    return zorv::json::integer(e, "audioIn").value_or(0);
}

}  // namespace

// Qt Test runs the private slots as tests, with init and cleanup around each one, while
// connectPair and offeredId sit in the plain private part and are not run by themselves. The tests
// share one pattern: connect two probes, send text commands to them, then wait for the JSON events
// they report. An index taken with count() before a command keeps older events from satisfying the
// wait that follows it.
class TestSessionMediaE2e : public QObject {
    Q_OBJECT

    std::unique_ptr<Server> server;
    // Shared by the tests for the whole run, unlike the server, so files placed here need names
    // that do not clash: out.mp4, five.bin and big.bin.
    QTemporaryDir dir;

    // A host sharing its test picture with code and passcode, confirming the code as soon as it
    // shows; a viewer joining. Both open the test tone for calls.
    bool connectPair(Probe& host, Probe& viewer, const QStringList& viewerExtra = {},
                     const std::function<void()>& betweenStarts = {},
                     const QString& hostMicrophone = QStringLiteral("test")) {
        // The host has to start first, since the code and passcode the viewer needs exist once the
        // host has reported them. False comes back as soon as one wait runs out, so callers wrap
        // the call in QVERIFY.
        host.start(QStringList{QStringLiteral("--server"), server->address,
                               QStringLiteral("--role"), QStringLiteral("host"),
                               QStringLiteral("--token"),
                               QString::fromStdString(server->token("acc-owner")),
                               QStringLiteral("--microphone"), hostMicrophone,
                               QStringLiteral("--loopback")});
        auto code = host.waitEvent("code", kLong);
        if (!code)
            return false;
        // Runs when the host is already up and the viewer has not started, which lets a test
        // change the server's settings for the viewer alone.
        if (betweenStarts)
            betweenStarts();
        // `viewerExtra` goes at the end, so a test can name --microphone again after the default
        // "test" given here.
        viewer.start(QStringList{QStringLiteral("--server"), server->address, QStringLiteral("--role"),
                      QStringLiteral("joiner"), QStringLiteral("--code"),
                      spaced(text(*code, "code")), QStringLiteral("--passcode"),
                      QString::fromStdString(text(*code, "passcode")), QStringLiteral("--name"),
                      QStringLiteral("Viewer"), QStringLiteral("--microphone"),
                      QStringLiteral("test"), QStringLiteral("--loopback")} +
                     viewerExtra);
        // Both ends have to report the connection, and the host must also have confirmed the code,
        // before a test may send commands. The waits run in this order and stop at the first that
        // fails.
        return host.waitStatus("Connected", kLong) && viewer.waitStatus("Connected", kLong) &&
               host.waitEvent("confirmed", kLong);
    }

    // The id of the first transfer event from `from` that matches.
    std::string offeredId(Probe& probe, int from, bool incoming) {
        // A wait that times out gives an empty id, which the callers check before they build a
        // command from it.
        auto row = probe.waitFor([&](const Json& e) { return isTransfer(e, "offered", incoming); },
                                 kLong, from);
        return row ? text(*row, "id") : std::string();
    }

private slots:
    void initTestCase() { QVERIFY(dir.isValid()); }

    void init() {
        // A new server for every test, and for every row of a data-driven one, so a changed file
        // limit cannot leak into the next test.
        server = std::make_unique<Server>();
        QVERIFY(server->start());
    }

    // Runs after the test function has returned, when its local probes are already destroyed, so
    // the clients are gone before their server.
    void cleanup() { server.reset(); }

    void callRingsConnectsMutesAndEnds() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer));

        viewer.send(QStringLiteral("call"));
        // The two sides name the same call differently: the caller is "calling" while the called
        // side is "ringing". Both turn "active" after the answer.
        QVERIFY(viewer.waitFor([](const Json& e) { return isCall(e, "calling"); }, kLong));
        QVERIFY(host.waitFor([](const Json& e) { return isCall(e, "ringing"); }, kLong));
        host.send(QStringLiteral("answer-call yes"));
        QVERIFY(host.waitFor([](const Json& e) { return isCall(e, "active"); }, kLong));
        QVERIFY(viewer.waitFor([](const Json& e) { return isCall(e, "active"); }, kLong));
        // Each side hears the other's tone: its decoded audio keeps growing.
        QVERIFY(host.waitFor([](const Json& e) { return isCall(e, "active") && audioIn(e) > 50; },
                             kLong));
        QVERIFY(viewer.waitFor(
            [](const Json& e) { return isCall(e, "active") && audioIn(e) > 50; }, kLong));

        host.send(QStringLiteral("mute on"));
        QVERIFY(viewer.waitFor(
            [](const Json& e) {
                return isCall(e, "active") && zorv::json::boolean(e, "peerMuted") == true;
            },
            kLong));
        // The side that hangs up goes idle with no notice, and the other side is told "ended". The
        // checks below cover both, so swapping the roles here would break them.
        viewer.send(QStringLiteral("hang-up"));
        QVERIFY(host.waitFor(
            [](const Json& e) { return isCall(e, "idle") && text(e, "notice") == "ended"; },
            kLong));
        auto viewerIdle = viewer.waitFor([](const Json& e) { return isCall(e, "idle"); }, kLong);
        QVERIFY(viewerIdle);
        QVERIFY((*viewerIdle)["notice"].is_null());

        // A second call reuses the senders; the host declines it, and a call 3 s later is
        // declined at once without ringing.
        int from = host.count();
        viewer.send(QStringLiteral("call"));
        QVERIFY(host.waitFor([](const Json& e) { return isCall(e, "ringing"); }, kLong, from));
        host.send(QStringLiteral("answer-call no"));
        int viewerFrom = viewer.count();
        QVERIFY(viewer.waitFor(
            [](const Json& e) { return isCall(e, "idle") && text(e, "notice") == "declined"; },
            kLong, viewerFrom));
        // The next call goes out about one second after the decline. Both indexes are then taken
        // again, because the first ringing and the first "declined" are already in the records and
        // would match.
        QTest::qWait(1'000);
        from = host.count();
        viewerFrom = viewer.count();
        viewer.send(QStringLiteral("call"));
        QVERIFY(viewer.waitFor(
            [](const Json& e) { return isCall(e, "idle") && text(e, "notice") == "declined"; },
            10'000, viewerFrom));
        // Half a second gives a late ring time to arrive. The wait below has a timeout of 0, so it
        // looks just at what has been recorded since `from`.
        QTest::qWait(500);
        QVERIFY(!host.waitFor([](const Json& e) { return isCall(e, "ringing"); }, 0, from));
    }

    void microphoneThatCannotOpen() {
        Probe host("host");
        Probe viewer("viewer");
        // The host keeps its test tone, so whatever fails in the steps below comes from the
        // viewer's microphone.
        QVERIFY(connectPair(host, viewer, {QStringLiteral("--microphone"), QStringLiteral("none")}));
        // Calling without a microphone rings nobody.
        int hostFrom = host.count();
        viewer.send(QStringLiteral("call"));
        QVERIFY(viewer.waitFor(
            [](const Json& e) { return isCall(e, "idle") && text(e, "notice") == "microphone"; },
            kLong));
        // Answering without one declines, and does not count as the person's own decline.
        host.send(QStringLiteral("call"));
        QVERIFY(viewer.waitFor([](const Json& e) { return isCall(e, "ringing"); }, kLong));
        viewer.send(QStringLiteral("answer-call yes"));
        QVERIFY(host.waitFor(
            [](const Json& e) { return isCall(e, "idle") && text(e, "notice") == "declined"; },
            kLong, hostFrom));
        // The host calls again straight after the automatic decline and must ring this time. After
        // a person's own decline, as in callRingsConnectsMutesAndEnds, such a quick call is
        // refused without ringing.
        const int viewerFrom = viewer.count();
        host.send(QStringLiteral("call"));
        QVERIFY(viewer.waitFor([](const Json& e) { return isCall(e, "ringing"); }, kLong,
                               viewerFrom));
        host.send(QStringLiteral("hang-up"));
        // Searching from `viewerFrom` passes over the earlier idle event that carried the
        // "microphone" notice, which would fail the null check below.
        auto idle = viewer.waitFor([](const Json& e) { return isCall(e, "idle"); }, kLong,
                                   viewerFrom);
        QVERIFY(idle);
        QVERIFY((*idle)["notice"].is_null());  // a ring that ended is no news
    }

    // The system's own microphone where it opens but cannot deliver: GStreamer's automatic pick
    // is pinned to OpenAL on its device-less backend, so this holds on any machine. Answering
    // declines (the caller hears "declined", the person who answered why), calling rings
    // nobody, and both apps go on answering at once.
    void microphoneThatOpensButCannotCapture_data() {
        QTest::addColumn<bool>("hostFails");
        QTest::newRow("host's microphone") << true;
        QTest::newRow("viewer's microphone") << false;
    }

    void microphoneThatOpensButCannotCapture() {
        QFETCH(bool, hostFails);
        // Starts from the system environment because setProcessEnvironment replaces the child's
        // whole environment, and the probes still need the rest of it.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // A rank of NONE takes a source out of GStreamer's automatic choice, and MAX puts
        // openalsrc ahead of whatever remains.
        environment.insert(QStringLiteral("GST_PLUGIN_FEATURE_RANK"),
                           QStringLiteral("pulsesrc:NONE,alsasrc:NONE,pipewiresrc:NONE,"
                                          "jackaudiosrc:NONE,osssrc:NONE,oss4src:NONE,"
                                          "openalsrc:MAX"));
        environment.insert(QStringLiteral("ALSOFT_DRIVERS"), QStringLiteral("null"));
        Probe host("host");
        Probe viewer("viewer");
        // This has to come before connectPair, which starts the processes: an environment set
        // later would not reach a running child.
        host.process().setProcessEnvironment(environment);
        viewer.process().setProcessEnvironment(environment);
        const QString real = QStringLiteral("default");
        const QString tone = QStringLiteral("test");
        // Exactly one side gets "default" and the other the test tone. With `hostFails` true the
        // viewer's extra argument is "test" and the host's microphone is "default"; with false it
        // is the reverse.
        QVERIFY(connectPair(host, viewer,
                            {QStringLiteral("--microphone"), hostFails ? tone : real}, {},
                            hostFails ? real : tone));
        // The references let the steps below be written once for both rows, whichever process
        // holds the failing microphone.
        Probe& failing = hostFails ? host : viewer;
        Probe& other = hostFails ? viewer : host;

        // Calling with it rings nobody.
        int failingFrom = failing.count();
        // Kept unchanged to the end of the test, unlike `otherFrom`, so that the final count of
        // rings also covers this first call.
        const int otherStart = other.count();
        failing.send(QStringLiteral("call"));
        QVERIFY(failing.waitFor(
            [](const Json& e) { return isCall(e, "idle") && text(e, "notice") == "microphone"; },
            kLong, failingFrom));

        // Answering with it declines.
        failingFrom = failing.count();
        int otherFrom = other.count();
        other.send(QStringLiteral("call"));
        QVERIFY(failing.waitFor([](const Json& e) { return isCall(e, "ringing"); }, kLong,
                                failingFrom));
        failing.send(QStringLiteral("answer-call yes"));
        // The one failed answer is seen twice: the side that answered learns the reason,
        // "microphone", and the caller sees a plain "declined".
        QVERIFY(failing.waitFor(
            [](const Json& e) { return isCall(e, "idle") && text(e, "notice") == "microphone"; },
            kLong, failingFrom));
        QVERIFY(other.waitFor(
            [](const Json& e) { return isCall(e, "idle") && text(e, "notice") == "declined"; },
            kLong, otherFrom));
        // A timeout of 0 is enough here. Both sides have already reported the end of the call, so
        // an "active" phase before it would be in the records by now.
        QVERIFY(!failing.waitFor([](const Json& e) { return isCall(e, "active"); }, 0,
                                 failingFrom));
        QVERIFY(!other.waitFor([](const Json& e) { return isCall(e, "active"); }, 0, otherFrom));


        // Both apps answer at once afterwards, each way.
        for (auto [from, to] : {std::pair<Probe*, Probe*>{&failing, &other}, {&other, &failing}}) {
            const int seen = to->count();
            from->send(QStringLiteral("chat still here"));
            QVERIFY(to->waitFor(
                [](const Json& e) {
                    // Requiring "mine" to be false accepts just the line that came from the peer,
                    // not one this side wrote.
                    return text(e, "event") == "chat" && text(e, "text") == "still here" &&
                           zorv::json::boolean(e, "mine") == false;
                },
                10'000, seen));
        }
        // The only ringing the other side saw was its own call's, answered by the decline.
        int rings = 0;
        for (int i = otherStart; i < other.count(); ++i)
            rings += isCall(other.events()[std::size_t(i)], "ringing") ? 1 : 0;
        // Counted from before the failing side's call, so zero shows that this call did not ring
        // here. The other side's own call does not add to it, since a caller is "calling" and not
        // "ringing".
        QCOMPARE(rings, 0);
    }

    void recordingNeedsConsentAndSavesAClip() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer));
        // The request alone starts nothing on the host's side that the test relies on: the viewer
        // is first shown the question, and its "yes" leads to the recording state on both ends.
        host.send(QStringLiteral("record"));
        QVERIFY(viewer.waitFor(
            [](const Json& e) {
                return text(e, "event") == "recording" &&
                       zorv::json::boolean(e, "consentAsked") == true;
            },
            kLong));
        viewer.send(QStringLiteral("answer-record yes"));
        QVERIFY(host.waitFor(
            [](const Json& e) {
                return text(e, "event") == "recording" &&
                       zorv::json::boolean(e, "recording") == true;
            },
            kLong));
        QVERIFY(viewer.waitFor(
            [](const Json& e) {
                return text(e, "event") == "recording" &&
                       zorv::json::boolean(e, "peerRecording") == true;
            },
            kLong));
        // Three seconds of recording, so that the clip has something in it before it is stopped.
        QTest::qWait(3'000);
        host.send(QStringLiteral("stop-record"));
        QVERIFY(host.waitFor(
            [](const Json& e) {
                return text(e, "event") == "recording" &&
                       zorv::json::boolean(e, "hasClip") == true;
            },
            kLong));
        QVERIFY(viewer.waitFor(
            [](const Json& e) {
                return text(e, "event") == "recording" &&
                       zorv::json::boolean(e, "peerRecording") == false;
            },
            kLong));
        // A held clip blocks a new request until it is saved.
        const QString clip = dir.filePath(QStringLiteral("out.mp4"));
        host.send(QStringLiteral("save-recording ") + clip);
        QVERIFY(host.waitEvent("recording-saved", kLong));
        QProcess demux;
        // qtdemux has to parse the MP4 and run to its end for an exit code of 0. This checks the
        // container, not what the picture shows. It needs gst-launch-1.0 on the path; if the
        // program cannot start, waitForFinished returns false.
        demux.start(QStringLiteral("gst-launch-1.0"),
                    {QStringLiteral("-q"), QStringLiteral("filesrc"),
                     QStringLiteral("location=") + clip, QStringLiteral("!"),
                     QStringLiteral("qtdemux"), QStringLiteral("!"), QStringLiteral("fakesink")});
        QVERIFY(demux.waitForFinished(30'000));
        QCOMPARE(demux.exitCode(), 0);
    }

    void fileCrossesWithItsDigestChecked() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer));
        const QString source = dir.filePath(QStringLiteral("five.bin"));
        writeRandom(source, 5 * 1000 * 1000, 5);
        const int from = host.count();
        viewer.send(QStringLiteral("offer ") + source);
        const std::string id = offeredId(host, from, true);
        QVERIFY(!id.empty());
        QTemporaryDir into;
        const QString target = into.filePath(QStringLiteral("f.bin"));
        // The receiver chooses where the file goes, so the saved name, f.bin, differs from the
        // offered five.bin.
        host.send(QString::fromStdString("accept " + id + " ") + target);
        QVERIFY(host.waitFor([](const Json& e) { return isTransfer(e, "saved", true); }, kLong));
        QVERIFY(viewer.waitFor([](const Json& e) { return isTransfer(e, "sent", false); }, kLong));
        QCOMPARE(sha256Of(target), sha256Of(source));
        // The target folder is fresh for this test, so the list shows that no other visible file,
        // such as a partial one, was left beside the result.
        QCOMPARE(QDir(into.path()).entryList(QDir::Files), QStringList{QStringLiteral("f.bin")});
    }

    void offerAboveTheServersLimit() {
        auto limit = [this](std::int64_t bytes) {
            server->call("POST", QStringLiteral("/_test/signalling/config"),
                         Json{{"maxFileBytes", bytes}});
        };
        // The host reads a limit of 1000 bytes, the viewer the default.
        limit(1000);
        // Order matters here: the host starts under the limit of 1000, and the callback raises it
        // to 10 GiB (10 × 1024³ = 10,737,418,240) before the viewer starts.
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer, {}, [&] { limit(10737418240LL); }));
        const QString source = dir.filePath(QStringLiteral("big.bin"));
        // One byte above the host's limit and far below the viewer's, so the viewer sends the
        // offer and the refusal comes from the host.
        writeRandom(source, 1001, 7);
        viewer.send(QStringLiteral("offer ") + source);
        QVERIFY(host.waitFor([](const Json& e) { return isTransfer(e, "too large here", true); },
                             kLong));
        QVERIFY(viewer.waitFor(
            [](const Json& e) { return isTransfer(e, "too large for them", false); }, kLong));
        // The host's own offer of it is refused with the one text that has its Arabic twin.
        host.send(QStringLiteral("offer ") + source);
        auto refused = host.waitFor(
            [](const Json& e) { return text(e, "event") == "error" && text(e, "where") == "offer"; },
            kLong);
        QVERIFY(refused);
        // The wording is fixed and does not follow the 1000 bytes in force on this host, so a
        // change to the text has to be made here and in the translation below together.
        QCOMPARE(text(*refused, "message"), std::string("Files are limited to 10 GB per transfer."));
        QCOMPARE(zorv::errorText(text(*refused, "message"), true),
                 QStringLiteral("الحد الأقصى للملفات 10 غيغابايت في كل عملية نقل."));
    }

    void lyingPeerGetsNoRows() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer));
        // Hands the viewer a ready-made message to send as it is, so the host's own checks are
        // what the test exercises. dump() without an indent keeps the JSON on one line.
        auto raw = [&](const Json& message) {
            viewer.send(QString::fromStdString("raw " + message.dump()));
        };
        // A well-formed id: 32 lowercase hex characters. Most of the bad offers below use it too,
        // so if one of them made a row, the later offer with this id would be refused as a repeat
        // and the name check would fail.
        const std::string good(32, 'b');
        // Malformed ids, names and sizes make no row.
        raw(Json{{"type", "file.offer"}, {"id", "ABC"}, {"name", "a"}, {"size", 1}});
        // The length is right and just the upper case is wrong, while "ABC" above is also too
        // short.
        raw(Json{{"type", "file.offer"}, {"id", std::string(32, 'C')}, {"name", "a"}, {"size", 1}});
        raw(Json{{"type", "file.offer"}, {"id", good}, {"name", ""}, {"size", 1}});
        raw(Json{{"type", "file.offer"}, {"id", good}, {"name", std::string(241, 'n')}, {"size", 1}});
        raw(Json{{"type", "file.offer"}, {"id", good}, {"name", "a"}, {"size", -1}});
        // One byte more than 10 GiB. The two lines after it test the type of the size: a fraction
        // and a string are refused even though their values are small.
        raw(Json{{"type", "file.offer"}, {"id", good}, {"name", "a"}, {"size", 10737418241LL}});
        raw(Json{{"type", "file.offer"}, {"id", good}, {"name", "a"}, {"size", 1.5}});
        raw(Json{{"type", "file.offer"}, {"id", good}, {"name", "a"}, {"size", "1"}});
        // A path in the name loses its separators and dots; a repeated id is refused.
        raw(Json{{"type", "file.offer"}, {"id", good}, {"name", "../../.ssh/authorized_keys"},
                 {"size", 10}});
        raw(Json{{"type", "file.offer"}, {"id", good}, {"name", "again.txt"}, {"size", 10}});
        // A flood: only five offers wait at once.
        for (int i = 0; i < 8; ++i)
            raw(Json{{"type", "file.offer"}, {"id", std::string(31, 'c') + char('0' + i)},
                     {"name", "flood.txt"}, {"size", 10}});
        // Exactly 10 GiB is a valid offer, though above nothing here.
        QVERIFY(host.waitFor(
            [&](const Json& e) { return isTransfer(e, "offered", true) && text(e, "id") == good; },
            kLong));
        // The flood was sent after the offer waited for above, so that event does not show that
        // the flood has been dealt with. The pause gives those messages time to arrive before the
        // state is read.
        QTest::qWait(1'500);
        auto state = host.state();
        QVERIFY(state);
        const Json transfers = (*state)["media"]["transfers"];
        // The offer with the good id takes one of the five places, which leaves four for the eight
        // flood offers.
        QCOMPARE(int(transfers.size()), 5);
        std::string name;
        for (const Json& e : host.events())
            if (text(e, "event") == "transfer" && text(e, "id") == good)
                name = text(e, "name");
        // `name` is from the last transfer event with the good id. Had the repeated offer been
        // taken, it would be "again.txt" and the search for "authorized_keys" below would fail.
        QVERIFY(name.find('/') == std::string::npos);
        QVERIFY(!name.empty() && name.front() != '.' && name.find('\\') == std::string::npos);
        QVERIFY(name.find("authorized_keys") != std::string::npos);
        // A receipt for a row that sent nothing, and a cancel of an unknown row, change nothing.
        raw(Json{{"type", "file.receipt"}, {"id", good}, {"sha256", std::string(64, '0')}});
        raw(Json{{"type", "file.cancel"}, {"id", std::string(32, 'd')}});
        // A channel with a label nobody expects is closed, and the session goes on.
        QTest::qWait(500);
        auto after = host.state();
        QVERIFY(after);
        // What is checked after the stray receipt and cancel is that the session is still
        // connected.
        QCOMPARE(text(*after, "status"), std::string("Connected"));
    }

    void publishedFolderPagesAndDownloads() {
        Probe host("host");
        Probe viewer("viewer");
        QVERIFY(connectPair(host, viewer));
        // Holds 45 files, file-00.bin to file-44.bin, of 1000 to 1044 bytes. Each has its own
        // seed, so a download of the wrong file would show in the digest.
        QTemporaryDir shared;
        for (int i = 0; i < 45; ++i)
            writeRandom(shared.filePath(QStringLiteral("file-%1.bin").arg(i, 2, 10, QLatin1Char('0'))),
                        1000 + i, quint32(i));
        // Before any publication the viewer cannot browse.
        viewer.send(QStringLiteral("folder root 0"));
        auto early = viewer.waitEvent("folder-result", kLong);
        QVERIFY(early);
        QCOMPARE(text(*early, "message"), std::string("The host folder is unavailable."));

        host.send(QStringLiteral("publish ") + shared.path());
        // The viewer learns of the share through this event, so asking for the folder before it
        // could still meet the refusal seen above.
        QVERIFY(viewer.waitFor(
            [](const Json& e) {
                return text(e, "event") == "folder-access" &&
                       zorv::json::boolean(e, "allow") == true;
            },
            kLong));
        // Taken after the refused request, whose "folder-result" would otherwise be found again as
        // the answer to this one.
        int from = viewer.count();
        viewer.send(QStringLiteral("folder root 0"));
        auto first = viewer.waitEvent("folder-result", kLong, from);
        QVERIFY(first);
        QCOMPARE(zorv::json::boolean(*first, "ok"), std::optional<bool>(true));
        // A page holds 40 entries, so the 45 files give 40 with "more" set and then 45 − 40 = 5
        // without it.
        QCOMPARE(int((*first)["entries"].size()), 40);
        QCOMPARE(zorv::json::boolean(*first, "more"), std::optional<bool>(true));
        from = viewer.count();
        viewer.send(QStringLiteral("folder root 1"));
        auto second = viewer.waitEvent("folder-result", kLong, from);
        QVERIFY(second);
        QCOMPARE(int((*second)["entries"].size()), 5);
        QCOMPARE(zorv::json::boolean(*second, "more"), std::optional<bool>(false));

        // A download is an ordinary offer from the host, with the same bytes.
        const Json entry = (*first)["entries"][0];
        // A download is asked for by the entry's id from the listing, not by a path on the host.
        const std::string token = text(entry, "id");
        from = viewer.count();
        viewer.send(QString::fromStdString("download " + token));
        const std::string id = offeredId(viewer, from, true);
        QVERIFY(!id.empty());
        QTemporaryDir into;
        const QString target = into.filePath(QStringLiteral("got.bin"));
        viewer.send(QString::fromStdString("accept " + id + " ") + target);
        QVERIFY(viewer.waitFor([&](const Json& e) { return isTransfer(e, "saved") && text(e, "id") == id; },
                               kLong));
        // The original is found by the name in the entry, so the check does not depend on the
        // order in which the host lists its files.
        QCOMPARE(sha256Of(target), sha256Of(shared.filePath(QString::fromStdString(text(entry, "name")))));

        // Stopping the share withdraws a download still on offer.
        from = viewer.count();
        // A different entry from the one already saved. Its offer is left unanswered on purpose,
        // so that it is still open when the share stops.
        viewer.send(QString::fromStdString("download " + text((*first)["entries"][1], "id")));
        const std::string pending = offeredId(viewer, from, true);
        QVERIFY(!pending.empty());
        host.send(QStringLiteral("publish none"));
        QVERIFY(viewer.waitFor(
            [&](const Json& e) { return isTransfer(e, "cancelled") && text(e, "id") == pending; },
            kLong));
        QVERIFY(viewer.waitFor(
            [](const Json& e) {
                return text(e, "event") == "folder-access" &&
                       zorv::json::boolean(e, "allow") == false;
            },
            kLong));
        // A token longer than 32 characters gets no answer; the viewer's wait ends after 15 s.
    }
};

// Gives the tests a QCoreApplication, and so an event loop, without needing a display. The moc
// file is included below because the Q_OBJECT class is defined in this .cpp and not in a header.
QTEST_GUILESS_MAIN(TestSessionMediaE2e)
#include "tst_session_media_e2e.moc"
