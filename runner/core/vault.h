// Credential vault and system restart: the portable rules of the host channel's "vault.*",
// "host.restart" and "host.cancelRestart" rows. The platform does the storing and restarting
// behind CredentialStore and RestartBackend (Linux stand-ins, the Windows backend).
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "common/codec.h"

namespace zorv::runner {

// Where credentials live. `target` is "Zorv Remote:" followed by the key.
class CredentialStore {
public:
    enum class Status { Ok, NotFound, Failed };
    virtual ~CredentialStore() = default;
    virtual Status read(const std::string& target, std::string& secret) = 0;
    virtual Status write(const std::string& target, const std::string& secret) = 0;
    virtual Status remove(const std::string& target) = 0;
};

class CredentialVault {
public:
    static constexpr std::size_t kMaxKeyBytes = 512;
    static constexpr std::size_t kMaxValueBytes = 1024;
    static constexpr char kTargetPrefix[] = "Zorv Remote:";

    explicit CredentialVault(CredentialStore& store) : _store(store) {}

    // Answers a method whose name begins with "vault.": the reply of "vault.read", "vault.write"
    // or "vault.delete", the INVALID_KEY error for any "vault." name with a bad key, and nothing
    // for another "vault." name with a valid key (the caller goes on down its method table).
    // `arguments` has already passed the map check.
    std::optional<codec::Reply> handle(const std::string& method, const codec::Value& arguments);

private:
    CredentialStore& _store;
};

class RestartBackend {
public:
    virtual ~RestartBackend() = default;
    virtual bool enableShutdownPrivilege() = 0;
    // Restart the computer after `seconds` with `notice` shown to the user.
    virtual bool scheduleRestart(unsigned seconds, const std::string& notice) = 0;
    virtual bool abortRestart() = 0;
    // Monotonic milliseconds.
    virtual std::uint64_t tickMs() = 0;
};

class SystemRestart {
public:
    static constexpr unsigned kDelaySeconds = 30;
    static constexpr char kNotice[] =
        "Zorv: an authorized support member requested a restart. Save your work. Cancel from "
        "Zorv within 30 seconds.";

    explicit SystemRestart(RestartBackend& backend) : _backend(backend) {}
    codec::Reply restart();  // "host.restart"
    codec::Reply cancel();  // "host.cancelRestart"

private:
    RestartBackend& _backend;
    std::atomic<std::uint64_t> _deadline{0};
};

}  // namespace zorv::runner
