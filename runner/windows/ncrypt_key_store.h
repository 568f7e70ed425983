// The device key in Windows' software key storage provider (per user, no user interface,
// persisted ECDSA P-256 keys with export policy 0), and a BCrypt key store that keeps software
// keys in memory for this process. Wine refuses persisted CNG keys, so its tests run the blob,
// digest and signature code on the BCrypt store; the NCrypt store is the product's.
#pragma once

#include <map>

#include "runner/core/device_key.h"

namespace zorv::runner {

class NCryptKeyStore : public KeyStore {
public:
    std::optional<KeyBytes> publicBlob(const std::string& name, bool create) override;
    std::optional<KeyBytes> sha256(std::string_view message) override;
    std::optional<KeyBytes> signDigest(const std::string& name,
                                       std::span<const std::uint8_t> digest) override;
    bool remove(const std::string& name) override;
};

class BCryptKeyStore : public KeyStore {
public:
    BCryptKeyStore() = default;
    ~BCryptKeyStore() override;
    BCryptKeyStore(const BCryptKeyStore&) = delete;
    BCryptKeyStore& operator=(const BCryptKeyStore&) = delete;

    std::optional<KeyBytes> publicBlob(const std::string& name, bool create) override;
    std::optional<KeyBytes> sha256(std::string_view message) override;
    std::optional<KeyBytes> signDigest(const std::string& name,
                                       std::span<const std::uint8_t> digest) override;
    bool remove(const std::string& name) override;

private:
    std::map<std::string, void*> _keys;  // BCRYPT_KEY_HANDLE by name
};

// SHA-256 through the system's "SHA256" algorithm.
std::optional<KeyBytes> systemSha256(std::string_view message);

}  // namespace zorv::runner
