// The device key: one P-256 key pair per device id that proves anytime-access answers come from
// this computer. The private half stays in the platform's key store (NCrypt on Windows, an
// OpenSSL key in the credential store on Linux) and is only used to sign; this portable part
// holds the rules: which ids and messages are accepted, the public key as a JSON Web Key and the
// DER form of a signature.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/codec.h"

namespace zorv::runner {

using KeyBytes = std::vector<std::uint8_t>;

// What the platform's key store does. Names are "Zorv Remote host " + a checked device id.
class KeyStore {
public:
    virtual ~KeyStore() = default;
    // The public key as the 72-byte elliptic-curve public blob ("ECS1" magic, coordinate length
    // 32, X, Y); with `create`, a missing key is created first. None on any failure.
    virtual std::optional<KeyBytes> publicBlob(const std::string& name, bool create) = 0;
    virtual std::optional<KeyBytes> sha256(std::string_view message) = 0;
    // The raw signature r || s (64 bytes) of a 32-byte digest; never creates the key.
    virtual std::optional<KeyBytes> signDigest(const std::string& name,
                                               std::span<const std::uint8_t> digest) = 0;
    // Never creates the key; true when a key was deleted.
    virtual bool remove(const std::string& name) = 0;
};

// The DER INTEGER of a 32-byte big-endian unsigned number: leading zero bytes dropped (one
// byte always stays), a 0x00 added when the high bit is set.
KeyBytes derInteger(std::span<const std::uint8_t> number);
// SEQUENCE { INTEGER r, INTEGER s } of a 64-byte r || s.
KeyBytes derSignature(std::span<const std::uint8_t> raw);
// base64url without padding.
std::string base64Url(std::span<const std::uint8_t> bytes);

struct PublicJwk {
    std::string x, y;  // 43 characters each
};
// X and Y of a 72-byte P-256 ECDSA public blob; none for any other blob.
std::optional<PublicJwk> jwkFromBlob(std::span<const std::uint8_t> blob);

class DeviceKey {
public:
    static constexpr char kKeyNamePrefix[] = "Zorv Remote host ";
    static constexpr char kErrorCode[] = "HOST_KEY";
    static constexpr char kCreateFailed[] = "Windows could not create the device key.";
    static constexpr char kSignFailed[] = "Windows could not sign the host proof.";
    static constexpr std::uint32_t kBlobMagic = 0x31534345;  // "ECS1": P-256 ECDSA public

    explicit DeviceKey(KeyStore& store) : _store(store) {}

    // Creates the key when missing.
    std::optional<PublicJwk> publicKey(const std::string& deviceId);
    // Never creates the key. The base64url text of the DER signature.
    std::optional<std::string> sign(const std::string& deviceId, const std::string& message);
    bool remove(const std::string& deviceId);

    // The rows "host.publicKey", "host.sign" and "host.deleteKey" (arguments already a map);
    // nothing for another name.
    std::optional<codec::Reply> handle(const std::string& method, const codec::Value& arguments);

private:
    KeyStore& _store;
};

}  // namespace zorv::runner
