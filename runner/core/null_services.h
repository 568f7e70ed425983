// Window, credential store and restart services that do nothing, for hosts of the bridge that
// serve only its session rows (the session probe's in-process program, tests).
#pragma once

#include <cstdint>
#include <string>

#include "runner/core/host_bridge.h"
#include "runner/core/vault.h"

namespace zorv::runner {

class NullWindowHost : public WindowHost {
public:
    void setTitle(const std::string&) override {}
    void setFullscreen(bool) override {}
    void showWindow() override {}
    bool foregroundIsOwn() override { return false; }
    bool lockScreen() override { return false; }
};

// Keeps nothing: reads find nothing and writes fail.
class NullCredentialStore : public CredentialStore {
public:
    Status read(const std::string&, std::string&) override { return Status::NotFound; }
    Status write(const std::string&, const std::string&) override { return Status::Failed; }
    Status remove(const std::string&) override { return Status::NotFound; }
};

// Never restarts.
class NullRestartBackend : public RestartBackend {
public:
    bool enableShutdownPrivilege() override { return false; }
    bool scheduleRestart(unsigned, const std::string&) override { return false; }
    bool abortRestart() override { return false; }
    std::uint64_t tickMs() override { return 0; }
};

}  // namespace zorv::runner
