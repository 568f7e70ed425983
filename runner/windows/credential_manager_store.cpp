/*
 * Keeps secrets as generic credentials in the Windows Credential Manager, with the target
 * converted to UTF-16 as the key. Reading and removing report a missing entry as NotFound, apart
 * from other failures.
 */
#include "runner/windows/credential_manager_store.h"

#include <windows.h>
// wincred.h needs the types of windows.h.
#include <wincred.h>

#include <vector>

#include "runner/windows/windows_text.h"

namespace zorv::runner {

namespace {

const wchar_t kUserName[] = L"Zorv Remote";

}  // namespace

CredentialStore::Status CredentialManagerStore::read(const std::string& target,
                                                     std::string& secret) {
    const std::wstring name = widen(target);
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(name.c_str(), CRED_TYPE_GENERIC, 0, &credential)) {
        return GetLastError() == ERROR_NOT_FOUND ? Status::NotFound : Status::Failed;
    }
    const auto* bytes = reinterpret_cast<const char*>(credential->CredentialBlob);
    // The blob has no terminator, so its size sets the length and zero bytes survive. The copy is
    // made before CredFree releases the memory.
    secret.assign(bytes ? bytes : "", bytes ? credential->CredentialBlobSize : 0);
    CredFree(credential);
    return Status::Ok;
}

CredentialStore::Status CredentialManagerStore::write(const std::string& target,
                                                      const std::string& secret) {
    std::wstring name = widen(target);
    std::wstring user = kUserName;
    // CredWriteW takes the blob through a non-const pointer; give it a copy.
    std::vector<BYTE> blob(secret.begin(), secret.end());
    // The structure only points to `name`, `user` and `blob`, so they must live until CredWriteW
    // returns.
    CREDENTIALW credential{};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = name.data();
    credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
    credential.CredentialBlob = blob.empty() ? nullptr : blob.data();
    // The entry outlasts the logon session but stays on this computer.
    credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
    credential.UserName = user.data();
    const BOOL written = CredWriteW(&credential, 0);
    // Wipes the local copy whether or not the write succeeded; the caller's `secret` is untouched.
    SecureZeroMemory(blob.data(), blob.size());
    return written ? Status::Ok : Status::Failed;
}

CredentialStore::Status CredentialManagerStore::remove(const std::string& target) {
    const std::wstring name = widen(target);
    if (CredDeleteW(name.c_str(), CRED_TYPE_GENERIC, 0)) {
        return Status::Ok;
    }
    return GetLastError() == ERROR_NOT_FOUND ? Status::NotFound : Status::Failed;
}

}  // namespace zorv::runner
