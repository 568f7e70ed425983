/*
 * Chooses the vault's store from ZORV_VAULT, or by probing for the Secret Service when the
 * variable settles nothing.
 */
#include "runner/linux/credential_store_factory.h"

#include <cstdlib>
#include <string_view>

#include "runner/linux/secret_service_store.h"
#include "runner/linux/vault_file_store.h"

namespace zorv::runner {

std::unique_ptr<CredentialStore> makeCredentialStore() {
    const char* forced = std::getenv("ZORV_VAULT");
    const std::string_view choice = forced ? forced : "";
    if (choice == "file") {
        return std::make_unique<VaultFileStore>();
    }
    // "secret" skips the probe, so that store is returned even when no service answers; an unknown
    // value is treated like an unset one.
    if (choice == "secret" || SecretServiceStore::available()) {
        return std::make_unique<SecretServiceStore>();
    }
    return std::make_unique<VaultFileStore>();
}

}  // namespace zorv::runner
