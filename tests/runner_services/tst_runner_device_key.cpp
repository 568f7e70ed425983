// The device key on the Linux stand-in: the portable rules (ids, contexts, the 1024-byte limit,
// DER and base64url forms, the JWK from the public blob) over the OpenSSL key store, with every
// signature checked by OpenSSL from the published JWK alone.
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <QtTest>
#include <map>

#include "common/base64url.h"
#include "common/device_proof.h"
#include "runner/core/device_key.h"
#include "runner/linux/openssl_key_store.h"

using zorv::codec::Value;
using zorv::runner::CredentialStore;
using zorv::runner::DeviceKey;
using zorv::runner::KeyBytes;
using zorv::runner::OpenSslKeyStore;

// Lets byte vectors be used as test data columns and read by QFETCH. It has to stand at global
// scope, before the first use.
Q_DECLARE_METATYPE(KeyBytes)

namespace {

// Keeps the secrets in a map that the tests can read directly, so they can see under which target
// a key was stored.
class MemoryStore : public CredentialStore {
public:
    Status read(const std::string& target, std::string& secret) override {
        const auto it = entries.find(target);
        // `secret` is left as it was when there is no entry.
        if (it == entries.end())
            return Status::NotFound;
        secret = it->second;
        return Status::Ok;
    }
    Status write(const std::string& target, const std::string& secret) override {
        entries[target] = secret;
        return Status::Ok;
    }
    Status remove(const std::string& target) override {
        // erase() gives the number of entries removed, 0 or 1 for a map, which separates a real
        // removal from a missing target.
        return entries.erase(target) ? Status::Ok : Status::NotFound;
    }
    std::map<std::string, std::string> entries;
};

const std::string kId = "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5b";
// Has no key until deleteKeyThenSigningFails() makes one; a row of messagesRefused_data() depends
// on that.
const std::string kOtherId = "11111111-2222-4333-8444-555555555555";

// Builds a message in the form that may be signed: the context, the id, a line feed, then free
// text.
std::string hostProof(const std::string& id, const std::string& rest = "challenge") {
    return std::string(zorv::device_proof::kHostProofContext) + id + "\n" + rest;
}

// Verifies a base64url DER signature of `message` with the public key given as a JWK.
bool verifies(const Value& jwk, const std::string& message, const std::string& signature) {
    const auto x = zorv::base64UrlDecode(jwk["x"].get<std::string>());
    const auto y = zorv::base64UrlDecode(jwk["y"].get<std::string>());
    const auto der = zorv::base64UrlDecode(signature);
    // Each coordinate must be exactly 32 bytes. A shorter one would shift the bytes of the point
    // built below.
    if (!x || !y || !der || x->size() != 32 || y->size() != 32)
        return false;
    // An uncompressed point is the byte 0x04, then x, then y: 1 + 32 + 32 = 65 bytes.
    std::vector<unsigned char> point{0x04};
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_utf8_string(build, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
    // The builder keeps only a pointer to these bytes until the parameters are made, so `point`
    // must stay alive and unchanged up to that call.
    OSSL_PARAM_BLD_push_octet_string(build, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
    EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
    EVP_PKEY* key = nullptr;
    EVP_PKEY_fromdata_init(fromData);
    EVP_PKEY_fromdata(fromData, &key, EVP_PKEY_PUBLIC_KEY, params);
    bool ok = false;
    // The key stays null when OpenSSL refuses the point, for example one that is not on the curve,
    // and the result is then false.
    if (key) {
        EVP_MD_CTX* md = EVP_MD_CTX_new();
        // Only 1 means a good signature. A mismatch gives 0 and an error can give a negative
        // number, which would pass as true without the comparison.
        ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
             EVP_DigestVerify(md, der->data(), der->size(),
                              reinterpret_cast<const unsigned char*>(message.data()),
                              message.size()) == 1;
        EVP_MD_CTX_free(md);
        EVP_PKEY_free(key);
    }
    EVP_PKEY_CTX_free(fromData);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    return ok;
}

// A 32-byte number that starts with `head` and is filled with 0x11, a byte without the high bit.
// `head` must not be longer than 32 bytes.
KeyBytes number(std::initializer_list<std::uint8_t> head) {
    KeyBytes n(32, 0x11);
    std::copy(head.begin(), head.end(), n.begin());
    return n;
}

}  // namespace

// All tests share one store, so a key made in one slot is still there in the next, and the slots
// run in the order declared here.
class TestRunnerDeviceKey : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void deviceIds_data();
    void deviceIds();
    void derIntegers_data();
    void derIntegers();
    void blobs();
    void publicKeyIsStableAndSignaturesVerify();
    void messagesRefused_data();
    void messagesRefused();
    void upperCaseIdRefusedEverywhere();
    void deleteKeyThenSigningFails();
    void keyLivesOutsideTheVaultTargets();

private:
    // The order of these three matters: members are built from top to bottom, and each one is
    // given the one before it.
    MemoryStore _store;
    OpenSslKeyStore _keys{_store};
    DeviceKey _deviceKey{_keys};
};

void TestRunnerDeviceKey::deviceIds_data() {
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("valid");
    QTest::newRow("lower-case") << QString::fromStdString(kId) << true;
    QTest::newRow("upper-case hex") << QString::fromStdString(kId).toUpper() << false;
    QTest::newRow("short") << QString::fromStdString(kId).chopped(1) << false;
    // Still 36 characters long, so only a check of the dash positions can refuse it.
    QTest::newRow("dash moved") << "0f8e2c4a1-b3d-4e5f-8a9b-0c1d2e3f4a5b" << false;
    QTest::newRow("not hex") << "0f8e2c4a-1b3d-4e5f-8a9b-0c1d2e3f4a5g" << false;
    QTest::newRow("empty") << "" << false;
}

void TestRunnerDeviceKey::deviceIds() {
    QFETCH(QString, id);
    QFETCH(bool, valid);
    QCOMPARE(zorv::device_proof::isDeviceId(id.toStdString()), valid);
}

// A DER INTEGER is signed and as short as possible: leading zero bytes go, and one is put back
// where the first byte left has its high bit set. The size is the content plus 2 bytes for tag and
// length.
void TestRunnerDeviceKey::derIntegers_data() {
    QTest::addColumn<KeyBytes>("number");
    QTest::addColumn<KeyBytes>("head");  // the first bytes of the INTEGER
    QTest::addColumn<int>("size");
    QTest::newRow("plain") << number({0x11}) << KeyBytes{0x02, 32, 0x11} << 34;
    // 0x80 would read as negative, so a zero comes first: 32 + 1 + 2 = 35 bytes.
    QTest::newRow("high bit gets a zero") << number({0x80}) << KeyBytes{0x02, 33, 0x00, 0x80}
                                          << 35;
    QTest::newRow("leading zero dropped") << number({0x00, 0x7f}) << KeyBytes{0x02, 31, 0x7f}
                                          << 33;
    // The zero is dropped and then needed again, so the content is back at 32 bytes and the whole
    // at 34.
    QTest::newRow("zero then high bit") << number({0x00, 0x80}) << KeyBytes{0x02, 32, 0x00, 0x80}
                                        << 34;
    // Zero itself still needs one content byte, so the stripping has to stop before the last one.
    QTest::newRow("all zero keeps one byte") << KeyBytes(32, 0) << KeyBytes{0x02, 1, 0x00} << 3;
}

void TestRunnerDeviceKey::derIntegers() {
    QFETCH(KeyBytes, number);
    QFETCH(KeyBytes, head);
    QFETCH(int, size);
    const KeyBytes der = zorv::runner::derInteger(number);
    // The size is checked first, which also makes sure that `der` is at least as long as `head`
    // for the comparison below.
    QCOMPARE(int(der.size()), size);
    QVERIFY(std::equal(head.begin(), head.end(), der.begin()));
}

void TestRunnerDeviceKey::blobs() {
    // The header is 4 bytes of magic and the coordinate length, 32, with its lowest byte first.
    // With two coordinates of 32 bytes the blob has 8 + 64 = 72 bytes.
    KeyBytes blob{0x45, 0x43, 0x53, 0x31, 32, 0, 0, 0};
    blob.resize(72, 0xff);
    const auto jwk = zorv::runner::jwkFromBlob(blob);
    QVERIFY(jwk);
    QCOMPARE(jwk->x.size(), std::size_t(43));
    // 32 bytes of 0xff are 256 one bits. The first 252 fill 42 characters of six ones each, "_";
    // the last four are padded with two zeros to 111100, which is 60, the character "8".
    QCOMPARE(jwk->x, std::string(42, '_') + "8");
    KeyBytes wrongMagic = blob;
    wrongMagic[3] = 0x32;  // "ECS2": a private blob
    QVERIFY(!zorv::runner::jwkFromBlob(wrongMagic));
    KeyBytes wrongLength = blob;
    // Only the length field is changed, so it must be checked by itself and not just through the
    // size of the blob.
    wrongLength[4] = 48;
    QVERIFY(!zorv::runner::jwkFromBlob(wrongLength));
    // One byte short, 71 instead of 72.
    QVERIFY(!zorv::runner::jwkFromBlob(KeyBytes(blob.begin(), blob.end() - 1)));
}

void TestRunnerDeviceKey::publicKeyIsStableAndSignaturesVerify() {
    const auto first = _deviceKey.handle("host.publicKey", {{"deviceId", kId}});
    QVERIFY(first && first->isSuccess());
    const Value jwk = first->value;
    // Comparing the dumped text shows that there are exactly these four fields in this order, so
    // nothing else about the key is given out.
    QCOMPARE(jwk.dump(), Value({{"kty", "EC"}, {"crv", "P-256"}, {"x", jwk["x"]}, {"y", jwk["y"]}})
                             .dump());
    QCOMPARE(jwk["x"].get<std::string>().size(), std::size_t(43));
    QCOMPARE(jwk["y"].get<std::string>().size(), std::size_t(43));
    // A second request has to return the stored key, not make another.
    const auto again = _deviceKey.handle("host.publicKey", {{"deviceId", kId}});
    QCOMPARE(again->value.dump(), jwk.dump());

    // Both contexts, and a message of exactly 1024 bytes.
    const std::string enrolment =
        std::string(zorv::device_proof::kServiceEnrollmentContext) + kId + "\nnonce";
    std::string longest = hostProof(kId);
    // 1024 bytes is the longest message accepted; messagesRefused_data() has the same message at
    // 1025.
    longest.resize(1024, 'a');
    for (const std::string& message : {hostProof(kId), enrolment, longest}) {
        // Several signatures, so both short and padded INTEGERs come along.
        for (int i = 0; i < 8; ++i) {
            const auto signature =
                _deviceKey.handle("host.sign", {{"deviceId", kId}, {"message", message}});
            QVERIFY(signature && signature->isSuccess());
            const std::string text = signature->value.get<std::string>();
            QVERIFY(text.find('=') == std::string::npos);
            QVERIFY2(verifies(jwk, message, text), text.c_str());
            // Shows that verifies() can say no, without which the check above would prove little.
            QVERIFY(!verifies(jwk, message + "x", text));
        }
    }
}

void TestRunnerDeviceKey::messagesRefused_data() {
    QTest::addColumn<QString>("deviceId");
    QTest::addColumn<QByteArray>("message");
    std::string tooLong = hostProof(kId);
    tooLong.resize(1025, 'a');
    QTest::newRow("1025 bytes") << QString::fromStdString(kId) << QByteArray::fromStdString(tooLong);
    // The message is well formed, but the id inside it is not the one whose key is asked to sign.
    QTest::newRow("other device's id")
        << QString::fromStdString(kId) << QByteArray::fromStdString(hostProof(kOtherId));
    QTest::newRow("no context") << QString::fromStdString(kId)
                                << QByteArray::fromStdString(kId + "\nchallenge");
    // The id must be closed by a line feed, or a longer text that merely begins with the id would
    // pass too.
    QTest::newRow("no line feed after the id")
        << QString::fromStdString(kId)
        << QByteArray::fromStdString(std::string(zorv::device_proof::kHostProofContext) + kId);
    QTest::newRow("context not at the start")
        << QString::fromStdString(kId) << QByteArray::fromStdString(" " + hostProof(kId));
    // The message itself is valid, so this row shows that signing does not create a missing key.
    QTest::newRow("no key yet for this id")
        << QString::fromStdString(kOtherId) << QByteArray::fromStdString(hostProof(kOtherId));
}

void TestRunnerDeviceKey::messagesRefused() {
    QFETCH(QString, deviceId);
    QFETCH(QByteArray, message);
    // Makes sure that the key for kId exists, so the rows that use it are refused because of the
    // message and not for want of a key.
    QVERIFY(_deviceKey.publicKey(kId));
    const auto reply = _deviceKey.handle(
        "host.sign", {{"deviceId", deviceId.toStdString()}, {"message", message.toStdString()}});
    QVERIFY(reply && reply->isError());
    // Every row gives the same code and text, so the reply does not tell the caller which rule was
    // broken.
    QCOMPARE(reply->code, std::string("HOST_KEY"));
    QCOMPARE(reply->message, std::string("Windows could not sign the host proof."));
}

void TestRunnerDeviceKey::upperCaseIdRefusedEverywhere() {
    std::string upper = kId;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const auto key = _deviceKey.handle("host.publicKey", {{"deviceId", upper}});
    QCOMPARE(key->code, std::string("HOST_KEY"));
    QCOMPARE(key->message, std::string("Windows could not create the device key."));
    // The message carries the upper-case id too, so the two agree and only the letter case is left
    // to refuse.
    QCOMPARE(_deviceKey.handle("host.sign", {{"deviceId", upper}, {"message", hostProof(upper)}})
                 ->code,
             std::string("HOST_KEY"));
    // Deleting differs from the other two calls: an id that is not valid still gives success with
    // null.
    const auto deleted = _deviceKey.handle("host.deleteKey", {{"deviceId", upper}});
    QVERIFY(deleted->isSuccess() && deleted->value.is_null());
    // No argument at all reads as an empty id.
    QCOMPARE(_deviceKey.handle("host.publicKey", Value::object())->code, std::string("HOST_KEY"));
}

void TestRunnerDeviceKey::deleteKeyThenSigningFails() {
    // Asking for the public key is what creates the key, so the first signature succeeds and the
    // one after the deletion has nothing to sign with.
    QVERIFY(_deviceKey.publicKey(kOtherId));
    QVERIFY(_deviceKey.sign(kOtherId, hostProof(kOtherId)));
    QVERIFY(_deviceKey.handle("host.deleteKey", {{"deviceId", kOtherId}})->isSuccess());
    QVERIFY(!_deviceKey.sign(kOtherId, hostProof(kOtherId)));
    // Deleting twice is still null.
    QVERIFY(_deviceKey.handle("host.deleteKey", {{"deviceId", kOtherId}})->isSuccess());
    // A new key is a new key.
    const auto before = _deviceKey.publicKey(kId);
    QVERIFY(_deviceKey.remove(kId));
    const auto after = _deviceKey.publicKey(kId);
    // The two results are tested before they are read, and differing x values show that the
    // removed key did not come back.
    QVERIFY(before && after && before->x != after->x);
}

void TestRunnerDeviceKey::keyLivesOutsideTheVaultTargets() {
    QVERIFY(_deviceKey.publicKey(kId));
    // The target has a space after "Zorv Remote" where the vault's prefix has a colon, which keeps
    // the two groups of entries apart.
    const auto it = _store.entries.find("Zorv Remote host " + kId);
    QVERIFY(it != _store.entries.end());
    QVERIFY(it->second.find("PRIVATE KEY") != std::string::npos);
    for (const auto& [target, secret] : _store.entries) {
        // rfind() with position 0 can match only at the very start, so this asks that no target
        // begins with the vault's prefix.
        QVERIFY(target.rfind("Zorv Remote:", 0) != 0);
    }
}

// No GUI application object is made, so this test runs without a display.
QTEST_GUILESS_MAIN(TestRunnerDeviceKey)
#include "tst_runner_device_key.moc"
