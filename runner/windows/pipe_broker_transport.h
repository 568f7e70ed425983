// The host service's channel on Windows: the named pipe "\\.\pipe\ZorvHostBroker" in message
// mode with overlapped I/O, served only by the process the service manager runs as "ZorvHost".
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

#include "runner/core/broker_client.h"

namespace zorv::runner {

class PipeBrokerTransport : public BrokerTransport {
public:
    static constexpr wchar_t kPipeName[] = L"\\\\.\\pipe\\ZorvHostBroker";
    static constexpr wchar_t kServiceName[] = L"ZorvHost";
    // The process id of the running service; 0 when it does not run. By default the service
    // manager's record of "ZorvHost".
    using ServiceProcess = std::function<DWORD()>;
    static DWORD runningServiceProcess();

    explicit PipeBrokerTransport(std::wstring pipeName = kPipeName,
                                 ServiceProcess serviceProcess = runningServiceProcess);
    ~PipeBrokerTransport() override;

    bool open(std::uint32_t& servicePid) override;
    bool isOpen() const override { return _pipe != INVALID_HANDLE_VALUE; }
    bool write(const wire::Bytes& message) override;
    bool read(wire::Bytes& buffer, std::vector<std::uint64_t>& handles) override;
    void interrupt() override;
    void closeHandle(std::uint64_t handle) override;
    void close() override;
    std::string failure() const override { return _error; }

private:
    std::wstring _pipeName;
    ServiceProcess _serviceProcess;
    HANDLE _pipe = INVALID_HANDLE_VALUE;
    HANDLE _stop = nullptr;
    HANDLE _readEvent = nullptr;  // the reader's one event, reset before each read
    std::string _error;
};

}  // namespace zorv::runner
