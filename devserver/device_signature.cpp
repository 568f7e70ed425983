/*
 * Turns a device's JWK into an OpenSSL public key and checks signatures with it. Both public
 * functions go through keyFromJwk, which yields null for input that is not a P-256 point, so a bad
 * key ends as a plain false. No state is kept between calls: the key is built anew each time, and
 * the unique_ptr aliases release the OpenSSL objects on early returns too.
 */
#include "device_signature.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <memory>

#include "common/base64url.h"

namespace zorv::devserver {

namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using ParamBuild = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// An absent or non-text member reads as empty, which then fails the comparisons and the length
// check in keyFromJwk.
std::string text(const Json& object, const char* name) {
    const auto it = object.find(name);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Key keyFromJwk(const Json& jwk) {
    if (!jwk.is_object() || text(jwk, "kty") != "EC" || text(jwk, "crv") != "P-256") {
        return nullptr;
    }
    const auto x = base64UrlDecode(text(jwk, "x"));
    const auto y = base64UrlDecode(text(jwk, "y"));
    // Coordinates are fixed width: one sent as 31 bytes, its leading zero dropped, is refused
    // rather than padded.
    if (!x || !y || x->size() != 32 || y->size() != 32) {
        return nullptr;
    }
    // Uncompressed point form: the 0x04 marker, then x and y, 1 + 32 + 32 = 65 bytes. The builder
    // keeps only a pointer to this buffer, so it must live until OSSL_PARAM_BLD_to_param.
    std::vector<unsigned char> point{0x04};
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    ParamBuild build(OSSL_PARAM_BLD_new());
    if (!build ||
        !OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                         0) ||
        !OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size())) {
        return nullptr;
    }
    Params params(OSSL_PARAM_BLD_to_param(build.get()));
    KeyContext context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    if (!params || !context || EVP_PKEY_fromdata_init(context.get()) <= 0 ||
        EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
        return nullptr;
    }
    // Owned before the curve check, so a refused point is freed as well.
    Key owned(key);
    // A point off the curve is no key.
    KeyContext check(EVP_PKEY_CTX_new(owned.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) {
        return nullptr;
    }
    return owned;
}

}  // namespace

bool isDevicePublicKey(const Json& publicKey) {
    return static_cast<bool>(keyFromJwk(publicKey));
}

bool verifyDeviceSignature(const Json& publicKey, const std::string& message,
                           const std::string& signature) {
    const Key key = keyFromJwk(publicKey);
    const auto der = base64UrlDecode(signature);
    if (!key || !der || der->empty()) {
        return false;
    }
    DigestContext digest(EVP_MD_CTX_new());
    // OpenSSL returns 1 for a match, 0 for a mismatch and may return a negative value on errors,
    // which would count as true without the comparison.
    return digest &&
           EVP_DigestVerifyInit(digest.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1 &&
           EVP_DigestVerify(digest.get(), der->data(), der->size(),
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

}  // namespace zorv::devserver
