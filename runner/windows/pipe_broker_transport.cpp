/*
 * Carries whole messages between this client and the host service over a named pipe. open waits
 * for the pipe, checks that its server is the expected service process, and only then stores the
 * handle that write and read depend on. Each transfer starts as overlapped I/O and is then waited
 * for, which lets interrupt end a blocked read through the stop event. close drops the pipe but
 * keeps both events, which live as long as the object.
 */
#include "runner/windows/pipe_broker_transport.h"

#include <string>

namespace zorv::runner {

namespace {

// 50 tries with a pause of 100 ms after each failure: open gives up after about 5 seconds.
constexpr int kConnectTries = 50;
constexpr DWORD kRetryPauseMs = 100;

}  // namespace

// Asks only for the rights to connect and to query the status. A failure at any step gives 0, the
// same answer as for a service that is not running.
DWORD PipeBrokerTransport::runningServiceProcess() {
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (!manager) {
        return 0;
    }
    DWORD pid = 0;
    if (SC_HANDLE service = OpenServiceW(manager, kServiceName, SERVICE_QUERY_STATUS)) {
        SERVICE_STATUS_PROCESS status{};
        DWORD needed = 0;
        if (QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO,
                                 reinterpret_cast<LPBYTE>(&status), sizeof status, &needed) &&
            status.dwCurrentState == SERVICE_RUNNING) {
            pid = status.dwProcessId;
        }
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return pid;
}

// Both events are manual-reset and start unset. The stop event is not reset in this class, so an
// interrupt that comes just before a read is not lost.
PipeBrokerTransport::PipeBrokerTransport(std::wstring pipeName, ServiceProcess serviceProcess)
    : _pipeName(std::move(pipeName)),
      _serviceProcess(std::move(serviceProcess)),
      _stop(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      _readEvent(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

PipeBrokerTransport::~PipeBrokerTransport() {
    close();
    for (HANDLE h : {_stop, _readEvent}) {
        if (h) {
            CloseHandle(h);
        }
    }
}

bool PipeBrokerTransport::open(std::uint32_t& servicePid) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        // Anonymous: the service can impersonate this client only at the anonymous level.
        pipe = CreateFileW(_pipeName.c_str(),
                           SYNCHRONIZE | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES |
                               FILE_WRITE_DATA | FILE_READ_DATA,
                           0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_ANONYMOUS,
                           nullptr);
        if (pipe != INVALID_HANDLE_VALUE) {
            break;
        }
        // A busy pipe or one not yet created may become available, so these two errors are
        // retried. Others, such as denied access, end the attempt at once.
        const DWORD error = GetLastError();
        if (error != ERROR_PIPE_BUSY && error != ERROR_FILE_NOT_FOUND) {
            _error = "cannot open the host service's pipe (error " + std::to_string(error) + ")";
            return false;
        }
        Sleep(kRetryPauseMs);
    }
    if (pipe == INVALID_HANDLE_VALUE) {
        _error = "the host service's pipe is not there";
        return false;
    }
    // The pipe's name alone does not prove who serves it, so the server's process id must match
    // the service's. With 4120 expected and 5300 serving, the pipe is closed and refused. Setting
    // message read mode needs the FILE_WRITE_ATTRIBUTES right requested above.
    const DWORD expected = _serviceProcess ? _serviceProcess() : 0;
    ULONG server = 0;
    DWORD mode = PIPE_READMODE_MESSAGE;
    if (expected == 0 || !GetNamedPipeServerProcessId(pipe, &server) || server != expected ||
        !SetNamedPipeHandleState(pipe, &mode, nullptr, nullptr)) {
        _error = expected == 0 ? "the host service is not running"
                               : "the pipe is not served by the host service";
        CloseHandle(pipe);
        return false;
    }
    servicePid = expected;
    _pipe = pipe;
    return true;
}

bool PipeBrokerTransport::write(const wire::Bytes& message) {
    if (_pipe == INVALID_HANDLE_VALUE) {
        return false;
    }
    // An event of its own keeps this write's completion apart from a read pending on the same
    // pipe. `overlapped` is on the stack, so the call waits for the end of the write before
    // returning.
    OVERLAPPED overlapped{};
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!overlapped.hEvent) {
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(_pipe, message.data(), DWORD(message.size()), nullptr, &overlapped) ||
              GetLastError() == ERROR_IO_PENDING;
    ok = ok && GetOverlappedResult(_pipe, &overlapped, &written, TRUE) &&
         written == message.size();
    CloseHandle(overlapped.hEvent);
    return ok;
}

bool PipeBrokerTransport::read(wire::Bytes& buffer, std::vector<std::uint64_t>&) {
    if (_pipe == INVALID_HANDLE_VALUE || !_stop || !_readEvent) {
        return false;
    }
    buffer.resize(wire::kMaxMessage);
    OVERLAPPED overlapped{};
    ResetEvent(_readEvent);
    overlapped.hEvent = _readEvent;
    bool ok = ReadFile(_pipe, buffer.data(), DWORD(buffer.size()), nullptr, &overlapped) ||
              GetLastError() == ERROR_IO_PENDING;
    if (ok) {
        const HANDLE waits[2] = {overlapped.hEvent, _stop};
        // With both events set, the lower index wins, so a message that has already arrived is
        // still delivered.
        if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) {
            // Cancelling only requests the end. The wait after it keeps `overlapped` and `buffer`
            // alive until the system has stopped using them.
            CancelIoEx(_pipe, &overlapped);
            DWORD ignored = 0;
            GetOverlappedResult(_pipe, &overlapped, &ignored, TRUE);
            ok = false;
        }
    }
    DWORD got = 0;
    // A message larger than the buffer fails here with ERROR_MORE_DATA and ends the reading.
    ok = ok && GetOverlappedResult(_pipe, &overlapped, &got, FALSE);
    if (!ok) {
        return false;
    }
    buffer.resize(got);
    return true;
}

// Only signals: the reading thread cancels its own operation and returns false.
void PipeBrokerTransport::interrupt() {
    if (_stop) {
        SetEvent(_stop);
    }
}

void PipeBrokerTransport::closeHandle(std::uint64_t handle) {
    if (handle != 0) {
        CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(handle)));
    }
}

void PipeBrokerTransport::close() {
    if (_pipe != INVALID_HANDLE_VALUE) {
        CloseHandle(_pipe);
        _pipe = INVALID_HANDLE_VALUE;
    }
}

}  // namespace zorv::runner
