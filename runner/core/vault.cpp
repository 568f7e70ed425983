/*
 * Answers credential and restart calls by checking arguments, asking a platform backend and
 * turning its outcome into a reply. The vault half keeps no state of its own: a call passes the
 * name test, then the key test, and then reaches the store under a prefixed target. The restart
 * half shares one atomic deadline between its two methods: restart sets it after the platform
 * accepts, and cancel consults it before touching the platform and clears it on success.
 */
#include "runner/core/vault.h"

namespace zorv::runner {

namespace {

// A missing text, or one of another kind, reads as empty.
std::string textArgument(const codec::Value& arguments, const char* name) {
    if (!arguments.is_object()) {
        return {};
    }
    const auto it = arguments.find(name);
    if (it == arguments.end() || !it->is_string()) {
        return {};
    }
    return it->get<std::string>();
}

codec::Reply restartRefused() {
    return codec::Reply::error("RESTART_BLOCKED", "Windows did not permit the restart.");
}

codec::Reply cancelRefused() {
    return codec::Reply::error("RESTART_BLOCKED", "No scheduled restart could be cancelled.");
}

}  // namespace

std::optional<codec::Reply> CredentialVault::handle(const std::string& method,
                                                    const codec::Value& arguments) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    if (method.rfind("vault.", 0) != 0) {
        return std::nullopt;
    }
    const std::string key = textArgument(arguments, "key");
    // The limit counts bytes, not characters: 512 bytes pass and 513 are refused.
    if (key.empty() || key.size() > kMaxKeyBytes) {
        return codec::Reply::error("INVALID_KEY", "Invalid secure-storage key.");
    }
    const std::string target = kTargetPrefix + key;

    if (method == "vault.read") {
        std::string secret;
        switch (_store.read(target, secret)) {
            case CredentialStore::Status::Ok:
                return codec::Reply::success(codec::Value(std::move(secret)));
            case CredentialStore::Status::NotFound:
                // A credential that does not exist is a success with null, which keeps it distinct
                // from a stored empty text and from a store failure.
                return codec::Reply::success(nullptr);
            case CredentialStore::Status::Failed:
                break;
        }
        return codec::Reply::error("VAULT_ERROR", "Windows Credential Manager is unavailable.");
    }
    if (method == "vault.write") {
        const std::string value = textArgument(arguments, "value");
        if (value.size() > kMaxValueBytes) {
            return codec::Reply::error("INVALID_VALUE", "Credential is too large.");
        }
        if (_store.write(target, value) == CredentialStore::Status::Ok) {
            return codec::Reply::success(nullptr);
        }
        return codec::Reply::error("VAULT_ERROR",
                                   "Windows Credential Manager could not save the credential.");
    }
    if (method == "vault.delete") {
        // NotFound counts as done, so deleting the same key twice succeeds both times.
        if (_store.remove(target) != CredentialStore::Status::Failed) {
            return codec::Reply::success(nullptr);
        }
        return codec::Reply::error("VAULT_ERROR", "Windows could not remove the credential.");
    }
    // Another "vault." name with a valid key is not ours; the caller's table goes on.
    return std::nullopt;
}

codec::Reply SystemRestart::restart() {
    // The privilege comes first, and if it is refused nothing is scheduled.
    if (!_backend.enableShutdownPrivilege() || !_backend.scheduleRestart(kDelaySeconds, kNotice)) {
        return restartRefused();
    }
    // Set only after scheduling succeeded, so a refused restart leaves the earlier deadline as it
    // was. At tick 100000 the deadline becomes 130000.
    _deadline.store(_backend.tickMs() + std::uint64_t{kDelaySeconds} * 1000);
    return codec::Reply::success(nullptr);
}

codec::Reply SystemRestart::cancel() {
    // Only a restart this process scheduled, and whose time has not come, can be cancelled;
    // a shutdown some other program started is left alone.
    if (_backend.tickMs() >= _deadline.load()) {
        // A deadline of 0, as at the start and after a cancel, also lands here, because an
        // unsigned tick is at least 0.
        return cancelRefused();
    }
    // On failure the deadline stays, so cancelling can be tried again until it passes.
    if (!_backend.enableShutdownPrivilege() || !_backend.abortRestart()) {
        return cancelRefused();
    }
    _deadline.store(0);
    return codec::Reply::success(nullptr);
}

}  // namespace zorv::runner
