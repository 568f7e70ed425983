// Picks where the Linux program keeps the vault.
#pragma once

#include <memory>

#include "runner/core/vault.h"

namespace zorv::runner {

// The Secret Service when one runs on the session bus, else the owner-only vault file.
// ZORV_VAULT=secret or ZORV_VAULT=file forces one of them.
std::unique_ptr<CredentialStore> makeCredentialStore();

}  // namespace zorv::runner
