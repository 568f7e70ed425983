// The program's end of the host channel for the lab's server mode: the vault and the device key
// kept in memory (the real program's own vault rules and P-256 key code, so host proofs verify),
// every other method answered from the --native map, and each call but the vault's reported.
#pragma once

#include <functional>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "common/codec.h"
#include "common/messenger.h"
#include "runner/core/device_key.h"
#include "runner/core/vault.h"
#include "runner/linux/openssl_key_store.h"

namespace zorv::lab {

using Json = nlohmann::ordered_json;

// A credential store that lives as long as the lab: the vault's rows and the device key's PEM.
class MemoryCredentials : public runner::CredentialStore {
public:
    Status read(const std::string& target, std::string& secret) override;
    Status write(const std::string& target, const std::string& secret) override;
    Status remove(const std::string& target) override;

private:
    std::map<std::string, std::string> _rows;
};

class LabProgram {
public:
    // One call as the lab prints it: method and decoded arguments.
    using Report = std::function<void(const std::string& method, const Json& arguments)>;

    // `natives` maps a method to its answer: a value, {"error": [CODE, MESSAGE]} or "missing".
    // Methods named there win over the defaults, the vault and the device key included.
    LabProgram(BinaryMessenger& programEnd, Json natives, Report report);

    // Stores the sign-in token for `server` as the app's vault key names it.
    void storeToken(const std::string& server, const std::string& token);

    // The answers given where --native names nothing (besides the vault and the device key).
    static Json defaults();
    // The reply `answer` (a --native value) stands for; a malformed error entry is refused.
    static codec::Reply replyFor(const Json& answer);
    // Whether `natives` is a map whose every entry replyFor can read; `bad` names the first
    // entry that is not.
    static bool valid(const Json& natives, std::string* bad);

private:
    codec::Reply answer(const std::string& method, const Json& arguments);

    Json _natives;
    Report _report;
    MemoryCredentials _credentials;
    runner::CredentialVault _vault{_credentials};
    runner::OpenSslKeyStore _keys{_credentials};
    runner::DeviceKey _deviceKey{_keys};
};

}  // namespace zorv::lab
