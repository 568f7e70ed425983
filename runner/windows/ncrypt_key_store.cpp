/*
 * Creates, uses and deletes named ECDSA P-256 signing keys through two stores with the same
 * operations. The NCrypt store opens the persisted key afresh for each key operation and leaves
 * the handles to OpenKey, while the BCrypt store keeps live handles in its map until removal or
 * destruction. Only publicBlob can create a key, and only when asked; signing and removal fail for
 * an unknown name. Both stores hash through systemSha256 and return blobs and signatures of the
 * same fixed sizes.
 */
#include "runner/windows/ncrypt_key_store.h"

#include <windows.h>
// After windows.h.
#include <bcrypt.h>
#include <ncrypt.h>

#include "runner/windows/windows_text.h"

#ifndef NT_SUCCESS
// Negative status values are warnings and errors; zero and above count as success.
#define NT_SUCCESS(status) (static_cast<NTSTATUS>(status) >= 0)
#endif

namespace zorv::runner {

namespace {

// An 8-byte header (magic and coordinate length), then X and Y of 32 bytes each: 8 + 32 + 32 = 72.
constexpr std::size_t kBlobBytes = 72;
// The raw values r and s, 32 bytes each, not a DER sequence, whose length would vary.
constexpr std::size_t kSignatureBytes = 64;

// The provider and the key, released together whatever happens.
struct OpenKey {
    // Zero means there is nothing to free. The key is released before the provider it came from.
    NCRYPT_PROV_HANDLE provider = 0;
    NCRYPT_KEY_HANDLE key = 0;
    ~OpenKey() {
        if (key) {
            NCryptFreeObject(key);
        }
        if (provider) {
            NCryptFreeObject(provider);
        }
    }
};

// Fills `open` step by step, so the caller's OpenKey also releases the provider after a false
// return. The silent flag makes the provider fail rather than show a dialog.
bool openDeviceKey(const std::string& name, bool create, OpenKey& open) {
    if (NCryptOpenStorageProvider(&open.provider, MS_KEY_STORAGE_PROVIDER, 0) != ERROR_SUCCESS) {
        return false;
    }
    const std::wstring keyName = widen(name);
    const SECURITY_STATUS opened =
        NCryptOpenKey(open.provider, &open.key, keyName.c_str(), 0, NCRYPT_SILENT_FLAG);
    if (opened == ERROR_SUCCESS) {
        return true;
    }
    // Only a key that does not exist leads to creation. Any other failure is reported as it is,
    // since a new key would give the caller a different public key.
    open.key = 0;
    if (opened != NTE_BAD_KEYSET || !create) {
        return false;
    }
    if (NCryptCreatePersistedKey(open.provider, &open.key, NCRYPT_ECDSA_P256_ALGORITHM,
                                 keyName.c_str(), 0, 0) != ERROR_SUCCESS) {
        open.key = 0;
        return false;
    }
    // No export of the private key in any form.
    DWORD policy = 0;
    // The policy is set before finalising, the step that completes the key and stores it. If
    // either call fails, the half-made key is deleted so that it is not used without the policy.
    if (NCryptSetProperty(open.key, NCRYPT_EXPORT_POLICY_PROPERTY,
                          reinterpret_cast<PBYTE>(&policy), sizeof policy,
                          NCRYPT_PERSIST_FLAG) != ERROR_SUCCESS ||
        NCryptFinalizeKey(open.key, NCRYPT_SILENT_FLAG) != ERROR_SUCCESS) {
        NCryptDeleteKey(open.key, 0);
        open.key = 0;
        return false;
    }
    return true;
}

}  // namespace

std::optional<KeyBytes> systemSha256(std::string_view message) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!NT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
        return std::nullopt;
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    KeyBytes digest(32);
    // The chain stops at the first failure, so `hash` stays null when it could not be created. The
    // hash object is destroyed before its algorithm provider is closed.
    const bool ok =
        NT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0)) &&
        NT_SUCCESS(BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(message.data())),
                                  static_cast<ULONG>(message.size()), 0)) &&
        NT_SUCCESS(BCryptFinishHash(hash, digest.data(), static_cast<ULONG>(digest.size()), 0));
    if (hash) {
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok ? std::optional<KeyBytes>(std::move(digest)) : std::nullopt;
}

std::optional<KeyBytes> NCryptKeyStore::publicBlob(const std::string& name, bool create) {
    OpenKey open;
    if (!openDeviceKey(name, create, open)) {
        return std::nullopt;
    }
    DWORD size = 0;
    // Without a buffer the call only reports the size. A size other than 72 is refused before
    // anything is allocated, and the second call's size is checked again.
    if (NCryptExportKey(open.key, 0, BCRYPT_ECCPUBLIC_BLOB, nullptr, nullptr, 0, &size, 0) !=
            ERROR_SUCCESS ||
        size != kBlobBytes) {
        return std::nullopt;
    }
    KeyBytes blob(size);
    if (NCryptExportKey(open.key, 0, BCRYPT_ECCPUBLIC_BLOB, nullptr, blob.data(), size, &size,
                        0) != ERROR_SUCCESS ||
        size != kBlobBytes) {
        return std::nullopt;
    }
    return blob;
}

std::optional<KeyBytes> NCryptKeyStore::sha256(std::string_view message) {
    return systemSha256(message);
}

std::optional<KeyBytes> NCryptKeyStore::signDigest(const std::string& name,
                                                   std::span<const std::uint8_t> digest) {
    OpenKey open;
    if (!openDeviceKey(name, false, open)) {
        return std::nullopt;
    }
    KeyBytes signature(kSignatureBytes);
    DWORD size = 0;
    // ECDSA takes no padding information. The bytes are signed as given, without hashing, so the
    // caller passes the result of sha256 and not the message.
    if (NCryptSignHash(open.key, nullptr, const_cast<PBYTE>(digest.data()),
                       static_cast<DWORD>(digest.size()), signature.data(),
                       static_cast<DWORD>(signature.size()), &size,
                       NCRYPT_SILENT_FLAG) != ERROR_SUCCESS ||
        size != kSignatureBytes) {
        return std::nullopt;
    }
    return signature;
}

bool NCryptKeyStore::remove(const std::string& name) {
    OpenKey open;
    if (!openDeviceKey(name, false, open)) {
        return false;
    }
    // After a failed deletion the handle is still set, and OpenKey frees it.
    if (NCryptDeleteKey(open.key, 0) != ERROR_SUCCESS) {
        return false;
    }
    open.key = 0;  // the deletion released the handle
    return true;
}

BCryptKeyStore::~BCryptKeyStore() {
    for (const auto& [name, key] : _keys) {
        BCryptDestroyKey(static_cast<BCRYPT_KEY_HANDLE>(key));
    }
}

std::optional<KeyBytes> BCryptKeyStore::publicBlob(const std::string& name, bool create) {
    auto it = _keys.find(name);
    if (it == _keys.end()) {
        if (!create) {
            return std::nullopt;
        }
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        if (!NT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_ECDSA_P256_ALGORITHM,
                                                    nullptr, 0))) {
            return std::nullopt;
        }
        BCRYPT_KEY_HANDLE key = nullptr;
        // A generated pair cannot be exported or sign until it is finalised. If finalising fails,
        // `key` is already set and has to be destroyed below.
        const bool made = NT_SUCCESS(BCryptGenerateKeyPair(algorithm, &key, 256, 0)) &&
                          NT_SUCCESS(BCryptFinalizeKeyPair(key, 0));
        BCryptCloseAlgorithmProvider(algorithm, 0);
        if (!made) {
            if (key) {
                BCryptDestroyKey(key);
            }
            return std::nullopt;
        }
        // Stored before the export: if that fails, the next call finds this key instead of
        // generating another.
        it = _keys.emplace(name, key).first;
    }
    const auto key = static_cast<BCRYPT_KEY_HANDLE>(it->second);
    ULONG size = 0;
    if (!NT_SUCCESS(BCryptExportKey(key, nullptr, BCRYPT_ECCPUBLIC_BLOB, nullptr, 0, &size, 0)) ||
        size != kBlobBytes) {
        return std::nullopt;
    }
    KeyBytes blob(size);
    if (!NT_SUCCESS(
            BCryptExportKey(key, nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(), size, &size, 0))) {
        return std::nullopt;
    }
    return blob;
}

std::optional<KeyBytes> BCryptKeyStore::sha256(std::string_view message) {
    return systemSha256(message);
}

std::optional<KeyBytes> BCryptKeyStore::signDigest(const std::string& name,
                                                   std::span<const std::uint8_t> digest) {
    const auto it = _keys.find(name);
    // A key exists here only after publicBlob was called with `create` in this process.
    if (it == _keys.end()) {
        return std::nullopt;
    }
    KeyBytes signature(kSignatureBytes);
    ULONG size = 0;
    if (!NT_SUCCESS(BCryptSignHash(static_cast<BCRYPT_KEY_HANDLE>(it->second), nullptr,
                                   const_cast<PUCHAR>(digest.data()),
                                   static_cast<ULONG>(digest.size()), signature.data(),
                                   static_cast<ULONG>(signature.size()), &size, 0)) ||
        size != kSignatureBytes) {
        return std::nullopt;
    }
    return signature;
}

bool BCryptKeyStore::remove(const std::string& name) {
    const auto it = _keys.find(name);
    if (it == _keys.end()) {
        return false;
    }
    // The map holds plain pointers, so erasing the entry alone would leave the key allocated.
    BCryptDestroyKey(static_cast<BCRYPT_KEY_HANDLE>(it->second));
    _keys.erase(it);
    return true;
}

}  // namespace zorv::runner
