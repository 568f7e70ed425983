// The device key on Linux: an OpenSSL P-256 key whose PKCS#8 PEM lives in the credential store
// under its own target "Zorv Remote host <deviceId>", which no "vault." key can name (vault
// targets all begin with "Zorv Remote:").
#pragma once

#include "runner/core/device_key.h"
#include "runner/core/vault.h"

namespace zorv::runner {

class OpenSslKeyStore : public KeyStore {
public:
    // `store` must outlive this.
    explicit OpenSslKeyStore(CredentialStore& store) : _store(store) {}

    std::optional<KeyBytes> publicBlob(const std::string& name, bool create) override;
    std::optional<KeyBytes> sha256(std::string_view message) override;
    std::optional<KeyBytes> signDigest(const std::string& name,
                                       std::span<const std::uint8_t> digest) override;
    bool remove(const std::string& name) override;

private:
    CredentialStore& _store;
};

}  // namespace zorv::runner
