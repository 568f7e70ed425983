// The screen lab's program end of the host channel, called through a real channel as the app
// calls it: --native answers and their precedence, the vault kept out of the printed calls, and
// device-key proofs that the server's own verifier accepts.
#include <QTest>

#include <string>
#include <vector>

#include "app/host_channel.h"
#include "common/device_proof.h"
#include "common/messenger.h"
#include "devserver/device_signature.h"
#include "tests/support/event_loop.h"
#include "tools/screen_lab/lab_program.h"

using Json = nlohmann::ordered_json;
using zorv::codec::Reply;
using zorv::lab::LabProgram;
using zorv::test::awaitTask;

namespace {

// The same id goes into the call arguments and into the signed text, so the message names the very
// device whose key is asked to sign it.
constexpr char kDevice[] = "0b8c4f9e-2d1a-4c3b-9e8f-7a6b5c4d3e2f";

// Joins both ends of one messenger pair inside the test: the program answers on one end and the
// channel asks on the other. A call therefore crosses the real message path instead of entering
// LabProgram directly.
struct Rig {
    explicit Rig(Json natives = Json::object())
        : messengers(zorv::test::eventLoopPost()),
          program(messengers.programEnd(), std::move(natives),
                  [this](const std::string& method, const Json& args) {
                      reported.push_back(Json{{"method", method}, {"args", args}});
                  }),
          channel(messengers.appEnd()) {}

    Reply call(const std::string& method, Json args = Json::object()) {
        return awaitTask(channel.call(method, std::move(args)));
    }

    // The order of these members matters. The program and the channel are built from the ends of
    // messengers, and the program's callback appends to reported, so both must exist first and,
    // since destruction runs in reverse, outlive them.
    zorv::MessengerPair messengers;
    std::vector<Json> reported;
    LabProgram program;
    zorv::HostChannel channel;
};

// Builds the text that host.sign agrees to sign: the context prefix, the device id, a newline,
// then the challenge. Changing the challenge alone gives a different message for the same device.
std::string proofMessage(const std::string& challenge) {
    return std::string(zorv::device_proof::kHostProofContext) + kDevice + "\n" + challenge;
}

}  // namespace

class TestLabProgram : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void answers_data() {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("expected");  // "value:JSON", "error:CODE:MESSAGE" or "missing"
        QTest::newRow("named value") << "permissions" << R"(value:{"input":false})";
        QTest::newRow("named error") << "shell.update" << "error:BUSY:Not now.";
        // The program can answer this method from its own device key, as the proof test shows, so
        // the row proves that a named "missing" is looked up first.
        QTest::newRow("named missing wins over the device key") << "host.publicKey" << "missing";
        QTest::newRow("not named, no default") << "host.restart" << "missing";
    }
    void answers() {
        QFETCH(QString, method);
        QFETCH(QString, expected);
        // Covers the three shapes a native answer can take: a plain value, an object whose "error"
        // holds a code and a message, and the bare string "missing".
        Rig rig(Json::parse(R"({"permissions":{"input":false},
                                "shell.update":{"error":["BUSY","Not now."]},
                                "host.publicKey":"missing"})"));
        const Reply r = rig.call(method.toStdString(), Json{{"deviceId", kDevice}});
        // Flattens the reply into one string so that a single comparison checks both its kind and
        // its content. dump() writes no spaces, which is why the expected text is {"input":false}
        // in compact form.
        QString got;
        if (r.isSuccess())
            got = "value:" + QString::fromStdString(r.value.dump());
        else if (r.isError())
            got = QString::fromStdString("error:" + r.code + ":" + r.message);
        else
            got = "missing";
        // A method that ends as "missing" must still be reported once, so the checks below hold
        // for every row.
        QCOMPARE(got, expected);
        // Each call is printed with its arguments.
        QCOMPARE(rig.reported.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(rig.reported[0]["method"].get<std::string>()), method);
        // The extra parentheses keep the comma inside the braces from being read as a second macro
        // argument.
        QVERIFY(rig.reported[0]["args"] == (Json{{"deviceId", kDevice}}));
    }

    void defaultsAllowInputAndScreen() {
        Rig rig;
        // Null arguments must be accepted here as well as an object.
        const Reply r = rig.call("permissions", nullptr);
        QVERIFY(r.isSuccess());
        // The fallback is false, so a reply without the key fails just as a denied permission
        // would.
        QCOMPARE(r.value.value("input", false), true);
        QCOMPARE(r.value.value("screen", false), true);
        QVERIFY(LabProgram::defaults()["permissions"] == r.value);
    }

    // The vault holds the sign-in token: it answers, and is never printed.
    void vaultServesTheTokenUnprinted() {
        Rig rig;
        // Stored with a trailing slash and read back under a key without one: the program has to
        // bring both forms of the server address to the same key.
        rig.program.storeToken("http://127.0.0.1:9/", "secret-token");
        const Reply read = rig.call("vault.read", Json{{"key", "zorv.token.http://127.0.0.1:9"}});
        QVERIFY(read.isSuccess());
        QVERIFY(read.value == Json("secret-token"));
        QVERIFY(rig.call("vault.write", Json{{"key", "k"}, {"value", "v2"}}).isSuccess());
        QVERIFY(rig.call("vault.read", Json{{"key", "k"}}).value == Json("v2"));
        // A read that names no key is an error, not an empty value.
        QVERIFY(rig.call("vault.read", Json::object()).isError());
        // Four vault calls were made, one of them failing, and none may have reached the reporting
        // callback.
        QVERIFY(rig.reported.empty());
    }

    void proofsVerifyWithTheServersVerifier() {
        Rig rig;
        const Reply key = rig.call("host.publicKey", Json{{"deviceId", kDevice}});
        QVERIFY(key.isSuccess());
        QVERIFY(zorv::devserver::isDevicePublicKey(key.value));
        // The same key on a second ask.
        QVERIFY(rig.call("host.publicKey", Json{{"deviceId", kDevice}}).value == key.value);

        const std::string message = proofMessage("challenge-1");
        const Reply signature =
            rig.call("host.sign", Json{{"deviceId", kDevice}, {"message", message}});
        QVERIFY(signature.isSuccess());
        const std::string sig = signature.value.get<std::string>();
        QVERIFY(zorv::devserver::verifyDeviceSignature(key.value, message, sig));
        // The same signature against another challenge must fail; without this check a verifier
        // that accepts everything would pass the test.
        QVERIFY(!zorv::devserver::verifyDeviceSignature(key.value, proofMessage("challenge-2"), sig));

        // Outside the signing context nothing is signed; after deletion neither.
        const Reply refused = rig.call("host.sign", Json{{"deviceId", kDevice}, {"message", "hello"}});
        QVERIFY(refused.isError());
        QCOMPARE(refused.code, std::string("HOST_KEY"));
        QVERIFY(rig.call("host.deleteKey", Json{{"deviceId", kDevice}}).isSuccess());
        // Repeats the message that was signed above, so the deleted key is the only thing that can
        // explain the error.
        QVERIFY(rig.call("host.sign", Json{{"deviceId", kDevice}, {"message", message}}).isError());
    }

    void malformedNativeFilesAreRefused_data() {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("valid");
        QTest::newRow("map of answers") << R"({"a":1,"b":"missing","c":{"error":["X","y"]}})" << true;
        // Here "error" holds a number and has a neighbour, so the entry counts as an ordinary
        // value and is not held to the code and message form.
        QTest::newRow("a value that merely has an error key") << R"({"a":{"error":1,"more":2}})" << true;
        QTest::newRow("not a map") << R"([1,2])" << false;
        QTest::newRow("error without a message") << R"({"a":{"error":["X"]}})" << false;
        // Having two strings is not enough: the code must also be non-empty.
        QTest::newRow("error with an empty code") << R"({"a":{"error":["","y"]}})" << false;
    }
    void malformedNativeFilesAreRefused() {
        QFETCH(QString, file);
        QFETCH(bool, valid);
        std::string bad;
        // Runs for accepted and refused files alike, and compares just the verdict, not the text
        // left in bad.
        QCOMPARE(LabProgram::valid(Json::parse(file.toStdString()), &bad), valid);
    }
};

// No GUI application is created, so these tests need no display.
QTEST_GUILESS_MAIN(TestLabProgram)
#include "tst_lab_program.moc"
