// A device key of the tests' own (ECDSA P-256), signing as the device key does.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64url.h"

namespace zorv::test {

using Json = nlohmann::ordered_json;

// ECDSA P-256 over SHA-256, DER, base64url; the public key as a JWK.
class Key {
public:
    // Each object generates a fresh key pair, so signatures from one do not verify with another's
    // JWK. The deleter frees the key with the object.
    Key() : _key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free) {}

    Json jwk() const {
        return Json{{"kty", "EC"}, {"crv", "P-256"}, {"x", coordinate(OSSL_PKEY_PARAM_EC_PUB_X)},
                    {"y", coordinate(OSSL_PKEY_PARAM_EC_PUB_Y)}};
    }

    std::string sign(const std::string& message) const {
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        std::size_t size = 0;
        EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, _key.get());
        // With no buffer this call only reports the largest possible size; the second call signs.
        EVP_DigestSign(ctx.get(), nullptr, &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        std::vector<unsigned char> der(size);
        EVP_DigestSign(ctx.get(), der.data(), &size,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size());
        // A DER signature varies in length, so the unused tail is cut to the size actually
        // written.
        der.resize(size);
        return zorv::base64UrlEncode(std::span<const std::uint8_t>(der.data(), der.size()));
    }

private:
    std::string coordinate(const char* name) const {
        BIGNUM* bn = nullptr;
        EVP_PKEY_get_bn_param(_key.get(), name, &bn);
        std::vector<unsigned char> bytes(32);
        // Pads on the left to 32 bytes, the fixed length a P-256 coordinate has in a JWK; a value
        // with a leading zero byte would otherwise come out short.
        BN_bn2binpad(bn, bytes.data(), 32);
        // The getter allocated the number because it was given a null pointer, so it is freed
        // here.
        BN_free(bn);
        return zorv::base64UrlEncode(std::span<const std::uint8_t>(bytes.data(), bytes.size()));
    }
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> _key;
};

}  // namespace zorv::test
