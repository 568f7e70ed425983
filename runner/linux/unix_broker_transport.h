// The host service's channel on Linux: a SOCK_SEQPACKET Unix socket "broker" in the broker
// folder, whose serving process must be the one named in the folder's "host.pid" (the stand-in
// of the service manager's record of the running service). Descriptors arrive with SCM_RIGHTS.
#pragma once

#include <atomic>
#include <string>

#include "runner/core/broker_client.h"

namespace zorv::runner {

class UnixBrokerTransport : public BrokerTransport {
public:
    static constexpr char kFolderVariable[] = "ZORV_HOST_BROKER_DIR";
    // ZORV_HOST_BROKER_DIR, else "zorv-host" in the system's runtime folder (/run).
    static std::string defaultFolder();

    explicit UnixBrokerTransport(std::string folder = defaultFolder());
    ~UnixBrokerTransport() override;

    bool open(std::uint32_t& servicePid) override;
    bool isOpen() const override { return _socket >= 0; }
    bool write(const wire::Bytes& message) override;
    bool read(wire::Bytes& buffer, std::vector<std::uint64_t>& handles) override;
    void interrupt() override;
    void closeHandle(std::uint64_t handle) override;
    void close() override;

    std::string failure() const override { return _error; }
    const std::string& error() const { return _error; }

private:
    std::string _folder;
    std::atomic<int> _socket{-1};
    int _wake[2] = {-1, -1};
    std::string _error;
};

// The pid written in `folder`/host.pid, when the file is a trusted one (owned by root or by this
// user, writable by nobody else) holding one positive decimal number.
std::uint32_t readServicePid(const std::string& folder, std::string& why);

}  // namespace zorv::runner
