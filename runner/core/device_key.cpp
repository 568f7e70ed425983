/*
 * Answers three host calls about a device's P-256 key: export the public half as a JWK, sign a
 * message, delete the key. The dispatcher pulls text arguments from the call and passes them to
 * the matching method, which checks the device id before it builds a key name for the store. Blobs
 * and signatures come back from the store as fixed-width bytes and are re-encoded here as
 * base64url coordinates or a DER signature. Failures travel as empty optionals until the
 * dispatcher turns them into error replies.
 */
#include "runner/core/device_key.h"

#include "common/base64url.h"
#include "common/device_proof.h"
#include "runner/core/call_arguments.h"

namespace zorv::runner {

namespace {

constexpr std::size_t kCoordinateBytes = 32;
constexpr std::size_t kBlobBytes = 8 + 2 * kCoordinateBytes;

// Reads bytes[0] to bytes[3] unchecked, so the span needs at least four; 20 00 00 00 in hex gives
// 32.
std::uint32_t littleEndian32(std::span<const std::uint8_t> bytes) {
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

}  // namespace

KeyBytes derInteger(std::span<const std::uint8_t> number) {
    std::size_t skip = 0;
    // Stops one short of the end so that zero keeps a single byte: 00 00 becomes 02 01 00.
    while (skip + 1 < number.size() && number[skip] == 0) {
        ++skip;
    }
    const auto rest = number.subspan(skip);
    // DER integers are signed, so a set top bit would read as negative; 00 8F is therefore written
    // as 02 02 00 8F.
    const bool pad = !rest.empty() && (rest[0] & 0x80) != 0;
    KeyBytes out{0x02, static_cast<std::uint8_t>(rest.size() + (pad ? 1 : 0))};
    if (pad) {
        out.push_back(0x00);
    }
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
}

KeyBytes derSignature(std::span<const std::uint8_t> raw) {
    const KeyBytes r = derInteger(raw.first(kCoordinateBytes));
    const KeyBytes s = derInteger(raw.subspan(kCoordinateBytes, kCoordinateBytes));
    // One length byte is enough: each integer takes at most 35 bytes, so the sum stays at or below
    // 70, under the 128 where DER needs the long form.
    KeyBytes out{0x30, static_cast<std::uint8_t>(r.size() + s.size())};
    out.insert(out.end(), r.begin(), r.end());
    out.insert(out.end(), s.begin(), s.end());
    return out;
}

std::string base64Url(std::span<const std::uint8_t> bytes) {
    return base64UrlEncode(bytes);
}

std::optional<PublicJwk> jwkFromBlob(std::span<const std::uint8_t> blob) {
    // The size test must come first, since the header reads and the coordinate slices below rely
    // on all 72 bytes being there.
    if (blob.size() != kBlobBytes || littleEndian32(blob.first(4)) != DeviceKey::kBlobMagic ||
        littleEndian32(blob.subspan(4, 4)) != kCoordinateBytes) {
        return std::nullopt;
    }
    return PublicJwk{base64Url(blob.subspan(8, kCoordinateBytes)),
                     base64Url(blob.subspan(8 + kCoordinateBytes, kCoordinateBytes))};
}

std::optional<PublicJwk> DeviceKey::publicKey(const std::string& deviceId) {
    if (!device_proof::isDeviceId(deviceId)) {
        return std::nullopt;
    }
    const auto blob = _store.publicBlob(kKeyNamePrefix + deviceId, true);
    return blob ? jwkFromBlob(*blob) : std::nullopt;
}

std::optional<std::string> DeviceKey::sign(const std::string& deviceId,
                                           const std::string& message) {
    if (message.size() > device_proof::kMaxMessageBytes || !device_proof::isDeviceId(deviceId) ||
        !device_proof::hasSigningContext(message, deviceId)) {
        return std::nullopt;
    }
    const auto digest = _store.sha256(message);
    if (!digest || digest->size() != 32) {
        return std::nullopt;
    }
    const auto raw = _store.signDigest(kKeyNamePrefix + deviceId, *digest);
    // derSignature slices two 32-byte halves, r then s, without checking, so any other length has
    // to stop here.
    if (!raw || raw->size() != 2 * kCoordinateBytes) {
        return std::nullopt;
    }
    return base64Url(derSignature(*raw));
}

bool DeviceKey::remove(const std::string& deviceId) {
    return device_proof::isDeviceId(deviceId) && _store.remove(kKeyNamePrefix + deviceId);
}

std::optional<codec::Reply> DeviceKey::handle(const std::string& method,
                                              const codec::Value& arguments) {
    if (method == "host.publicKey") {
        const auto key = publicKey(textArgument(arguments, "deviceId"));
        if (!key) {
            return codec::Reply::error(kErrorCode, kCreateFailed);
        }
        codec::Value jwk = codec::Value::object();
        jwk["kty"] = "EC";
        jwk["crv"] = "P-256";
        jwk["x"] = key->x;
        jwk["y"] = key->y;
        return codec::Reply::success(std::move(jwk));
    }
    if (method == "host.sign") {
        const auto signature = sign(textArgument(arguments, "deviceId"), textArgument(arguments, "message"));
        if (!signature) {
            return codec::Reply::error(kErrorCode, kSignFailed);
        }
        return codec::Reply::success(*signature);
    }
    if (method == "host.deleteKey") {
        remove(textArgument(arguments, "deviceId"));  // a failed deletion is not reported
        return codec::Reply::success(nullptr);
    }
    // Empty means the method is not one of these three, unlike a failed call, which yields an
    // error reply.
    return std::nullopt;
}

}  // namespace zorv::runner
