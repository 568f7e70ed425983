// The server's side of device-key proofs: an ECDSA P-256 signature (base64url DER over the
// SHA-256 of the message) checked against a device's published JWK, and the context rule the
// device signs under (common/device_proof.h).
#pragma once

#include <string>

#include "http.h"

namespace zorv::devserver {

// True only for a well-formed P-256 JWK {"kty": "EC", "crv": "P-256", "x", "y"} (43-character
// base64url coordinates of a point on the curve) and a valid signature of `message`.
// A well-formed P-256 JWK whose point lies on the curve.
bool isDevicePublicKey(const Json& publicKey);

bool verifyDeviceSignature(const Json& publicKey, const std::string& message,
                           const std::string& signature);

}  // namespace zorv::devserver
