// The vault in the Windows Credential Manager of the signed-in user: one generic credential
// per target.
#pragma once

#include "runner/core/vault.h"

namespace zorv::runner {

class CredentialManagerStore : public CredentialStore {
public:
    Status read(const std::string& target, std::string& secret) override;
    Status write(const std::string& target, const std::string& secret) override;
    Status remove(const std::string& target) override;
};

}  // namespace zorv::runner
