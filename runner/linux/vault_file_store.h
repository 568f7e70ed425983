// The vault where no Secret Service runs: one JSON file readable only by its owner. Weaker
// than a keyring (the secrets sit unencrypted on disk), so it is the fallback only.
#pragma once

#include <map>
#include <string>

#include "runner/core/vault.h"

namespace zorv::runner {

class VaultFileStore : public CredentialStore {
public:
    // The file in the user's data folder: $XDG_DATA_HOME/zorv-remote/vault.json.
    VaultFileStore();
    explicit VaultFileStore(std::string path);

    static std::string defaultPath();
    const std::string& path() const { return _path; }

    // A file that cannot be read or understood fails every call, so that no write replaces
    // secrets it could not load.
    Status read(const std::string& target, std::string& secret) override;
    Status write(const std::string& target, const std::string& secret) override;
    Status remove(const std::string& target) override;

private:
    using Entries = std::map<std::string, std::string>;
    bool load(Entries& entries) const;
    bool save(const Entries& entries) const;

    std::string _path;
};

}  // namespace zorv::runner
