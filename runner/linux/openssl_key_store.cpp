/*
 * Holds named P-256 keys as PEM text in a CredentialStore and gives out public keys, digests and
 * signatures in fixed-size binary forms. publicBlob and signDigest both fetch the key through
 * loadKey on each call, so no parsed key is kept between calls, and only publicBlob can create
 * one. signDigest expects a finished digest, such as sha256 returns, and does not hash again.
 * Failures come back as an empty optional or false, without a reason.
 */
#include "runner/linux/openssl_key_store.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>

namespace zorv::runner {

namespace {

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;

struct ContextFree {
    void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_PKEY_CTX, ContextFree>;

struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Wipes the PEM text of a private key when it goes.
struct SecretText {
    std::string text;
    ~SecretText() { OPENSSL_cleanse(text.data(), text.size()); }
};

Key keyFromPem(const std::string& pem) {
    // The BIO only reads from pem's own buffer, so pem must outlive it; the parsed key keeps
    // nothing of that buffer.
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio) {
        return nullptr;
    }
    Key key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // Only a P-256 key is ours.
    if (!key || !EVP_PKEY_is_a(key.get(), "EC")) {
        return nullptr;
    }
    char group[32] = {};
    std::size_t length = 0;
    // OpenSSL reports the curve under the name prime256v1 even when the key was generated as
    // "P-256", so this is the name to compare with.
    if (!EVP_PKEY_get_utf8_string_param(key.get(), OSSL_PKEY_PARAM_GROUP_NAME, group,
                                        sizeof group, &length) ||
        std::string_view(group, length) != "prime256v1") {
        return nullptr;
    }
    return key;
}

bool pemOf(EVP_PKEY* key, SecretText& pem) {
    Bio bio(BIO_new(BIO_s_secmem()));
    // The null cipher writes the PEM without a password, which is the form keyFromPem reads.
    if (!bio || !PEM_write_bio_PKCS8PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr,
                                               nullptr)) {
        return false;
    }
    char* data = nullptr;
    // The pointer leads into the BIO's buffer, so the text must be copied before the BIO is freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    if (size <= 0 || !data) {
        return false;
    }
    pem.text.assign(data, static_cast<std::size_t>(size));
    return true;
}

// Creates a key only when the store clearly answers NotFound. A failed read or an unusable stored
// PEM gives null even with create set, so a passing store error never replaces an existing key.
Key loadKey(CredentialStore& store, const std::string& name, bool create) {
    SecretText pem;
    switch (store.read(name, pem.text)) {
        case CredentialStore::Status::Ok:
            return keyFromPem(pem.text);
        case CredentialStore::Status::Failed:
            return nullptr;
        case CredentialStore::Status::NotFound:
            break;
    }
    if (!create) {
        return nullptr;
    }
    Key key(EVP_EC_gen("P-256"));
    // The new key is returned only once it is stored; otherwise a caller could publish a public
    // key whose private half is lost.
    if (!key || !pemOf(key.get(), pem) ||
        store.write(name, pem.text) != CredentialStore::Status::Ok) {
        return nullptr;
    }
    return key;
}

}  // namespace

std::optional<KeyBytes> OpenSslKeyStore::publicBlob(const std::string& name, bool create) {
    const Key key = loadKey(_store, name, create);
    if (!key) {
        return std::nullopt;
    }
    // The uncompressed point 0x04 || X || Y, turned into the blob form.
    std::uint8_t point[65] = {};
    std::size_t length = 0;
    // A compressed point would be 33 bytes starting with 0x02 or 0x03, so the length and first
    // byte together prove the expected form.
    if (!EVP_PKEY_get_octet_string_param(key.get(), OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point,
                                         &length) ||
        length != sizeof point || point[0] != 0x04) {
        return std::nullopt;
    }
    KeyBytes blob{0x45, 0x43, 0x53, 0x31, 32, 0, 0, 0};  // "ECS1", coordinate length 32
    // Leaves out the 0x04 marker and adds X and Y, 32 bytes each: 8 + 64 makes a blob of 72 bytes.
    blob.insert(blob.end(), point + 1, point + sizeof point);
    return blob;
}

std::optional<KeyBytes> OpenSslKeyStore::sha256(std::string_view message) {
    KeyBytes digest(32);
    unsigned int length = 0;
    if (!EVP_Digest(message.data(), message.size(), digest.data(), &length, EVP_sha256(),
                    nullptr) ||
        length != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

std::optional<KeyBytes> OpenSslKeyStore::signDigest(const std::string& name,
                                                    std::span<const std::uint8_t> digest) {
    // Signing never creates a key: a signature by a fresh key would match no public key given out
    // before.
    const Key key = loadKey(_store, name, false);
    if (!key) {
        return std::nullopt;
    }
    Context context(EVP_PKEY_CTX_new(key.get(), nullptr));
    std::size_t size = 0;
    // The call without an output buffer only asks for the largest possible signature size.
    if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
        EVP_PKEY_sign(context.get(), nullptr, &size, digest.data(), digest.size()) <= 0) {
        return std::nullopt;
    }
    KeyBytes der(size);
    // This call sets size to the real DER length, which may be below the buffer's; the parser
    // below must get size, not der.size().
    if (EVP_PKEY_sign(context.get(), der.data(), &size, digest.data(), digest.size()) <= 0) {
        return std::nullopt;
    }
    // OpenSSL answers DER; the store's contract is the raw r || s, as NCrypt gives it.
    const std::uint8_t* cursor = der.data();
    ECDSA_SIG* signature = d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(size));
    if (!signature) {
        return std::nullopt;
    }
    KeyBytes raw(64);
    // Padding on the left keeps s at byte 32: an r that fits in 31 bytes gets one leading zero.
    // Both numbers still belong to signature, so it is freed only afterwards.
    const bool ok = BN_bn2binpad(ECDSA_SIG_get0_r(signature), raw.data(), 32) == 32 &&
                    BN_bn2binpad(ECDSA_SIG_get0_s(signature), raw.data() + 32, 32) == 32;
    ECDSA_SIG_free(signature);
    return ok ? std::optional<KeyBytes>(std::move(raw)) : std::nullopt;
}

bool OpenSslKeyStore::remove(const std::string& name) {
    // A name that was not in the store gives false too, just as a failure does.
    return _store.remove(name) == CredentialStore::Status::Ok;
}

}  // namespace zorv::runner
