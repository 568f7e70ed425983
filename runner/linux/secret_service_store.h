// The vault in the desktop's Secret Service (GNOME Keyring, KWallet) through libsecret.
#pragma once

#include "runner/core/vault.h"

namespace zorv::runner {

// One item per target in the default collection, under a schema of our own with the single
// attribute "target". Calls block until the service answers.
class SecretServiceStore : public CredentialStore {
public:
    // Whether a Secret Service already runs on the session bus. Probed once per process, with
    // time-outs, and never by starting a bus or a service.
    static bool available();

    Status read(const std::string& target, std::string& secret) override;
    Status write(const std::string& target, const std::string& secret) override;
    Status remove(const std::string& target) override;
};

}  // namespace zorv::runner
