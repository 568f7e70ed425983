/*
 * Runs the agent on two threads: the main thread owns the engine, the bridge and a message loop,
 * while a second one sits in the service dispatcher. Stop requests from the service manager and
 * notices from the bridge's host reach the main thread as thread messages, so the bridge is driven
 * from the loop. Startup waits on an event until the service has registered or the dispatcher has
 * failed, then lowers the integrity level and starts the engine. At the end the bridge goes first,
 * then the stopped status is reported, and last the dispatcher thread is joined.
 */
#include "runner/windows/agent_mode.h"

#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <thread>

#include "common/shared_frames.h"
#include "runner/core/host_agent_bridge.h"
#include "runner/windows/pipe_broker_transport.h"

namespace zorv::runner {

namespace {

constexpr UINT kStopMessage = WM_APP + 1;
constexpr UINT kSessionClosedMessage = WM_APP + 2;
constexpr DWORD kReadyWaitMs = 10000;
constexpr DWORD kStopWaitHintMs = 10000;

// Set before the dispatcher thread starts, so the control handler finds a valid id.
DWORD mainThreadId = 0;
HANDLE agentReadyEvent = nullptr;
SERVICE_STATUS_HANDLE statusHandle = nullptr;
SERVICE_STATUS status{};

// Passing 0 for `accepted`, as the stopping states do, tells the service manager to send no
// further stop or shutdown.
void report(DWORD state, DWORD accepted, DWORD exitCode, DWORD waitHint) {
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = accepted;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = 0;
    status.dwWaitHint = waitHint;
    SetServiceStatus(statusHandle, &status);
}

DWORD WINAPI serviceControlHandler(DWORD control, DWORD, LPVOID, LPVOID) {
    // Only announces the stop and ends the main loop; runAgentMode() reports SERVICE_STOPPED once
    // the bridge is gone.
    if (control == SERVICE_CONTROL_STOP || control == SERVICE_CONTROL_SHUTDOWN) {
        report(SERVICE_STOP_PENDING, 0, NO_ERROR, kStopWaitHintMs);
        PostThreadMessageW(mainThreadId, WM_QUIT, 0, 0);
    }
    return NO_ERROR;
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    statusHandle = RegisterServiceCtrlHandlerExW(L"ZorvAgent", serviceControlHandler, nullptr);
    if (statusHandle) {
        report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN, NO_ERROR, 0);
    }
    // Set even when registration failed, so startup does not sit out the whole wait.
    // `statusHandle` is then null and the final report is skipped.
    SetEvent(agentReadyEvent);
}

void serviceDispatcherThread() {
    // Blocks here for as long as the service runs; a process started in another way comes back
    // with false.
    if (!startServiceDispatcher()) {
        // Not started by the service manager: run without status reports.
        SetEvent(agentReadyEvent);
    }
}

// Medium integrity: the agent talks to the network and runs the app code; privileged work is
// the service's. Failures are ignored.
void lowerIntegrity() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_DEFAULT | TOKEN_QUERY, &token)) {
        return;
    }
    SID_IDENTIFIER_AUTHORITY authority = SECURITY_MANDATORY_LABEL_AUTHORITY;
    PSID medium = nullptr;
    if (AllocateAndInitializeSid(&authority, 1, SECURITY_MANDATORY_MEDIUM_RID, 0, 0, 0, 0, 0, 0,
                                 0, &medium)) {
        TOKEN_MANDATORY_LABEL label{};
        label.Label.Attributes = SE_GROUP_INTEGRITY;
        label.Label.Sid = medium;
        SetTokenInformation(token, TokenIntegrityLevel, &label,
                            DWORD(sizeof label + GetLengthSid(medium)));
        FreeSid(medium);
    }
    CloseHandle(token);
}

// Gives HostAgentBridge its Windows services: the way back to the main loop, the broker pipe, and
// access to the shared frames mapping and its exported functions.
class WindowsAgentHost : public FramesExportsHost {
public:
    explicit WindowsAgentHost(const wchar_t* module) : _module(module) {}

    // Only queues a message, so the work happens later, in the loop of runAgentMode(). A message
    // other than the two named ones becomes WM_QUIT and ends that loop.
    void post(Message message) override {
        const UINT id = message == Message::stop            ? kStopMessage
                        : message == Message::sessionClosed ? kSessionClosedMessage
                                                            : WM_QUIT;
        PostThreadMessageW(mainThreadId, id, 0, 0);
    }

    bool handlesBesideMessages() const override { return false; }

    std::unique_ptr<BrokerTransport> makeTransport() override {
        return std::make_unique<PipeBrokerTransport>();
    }

    // Lets the service, which runs as LocalSystem, duplicate the frames mapping and event into
    // this process.
    bool allowHandleDuplication() override {
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        // The new entry is merged into the current access list, so the existing entries stay.
        // `dacl` points into `descriptor`, which therefore must not be freed before the merge.
        if (GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                            nullptr, nullptr, &dacl, nullptr, &descriptor) != ERROR_SUCCESS) {
            return false;
        }
        BYTE sid[SECURITY_MAX_SID_SIZE];
        DWORD sidSize = sizeof sid;
        bool ok = CreateWellKnownSid(WinLocalSystemSid, nullptr, sid, &sidSize);
        PACL updated = nullptr;
        if (ok) {
            EXPLICIT_ACCESSW access{};
            access.grfAccessPermissions = PROCESS_DUP_HANDLE;
            access.grfAccessMode = GRANT_ACCESS;
            access.grfInheritance = NO_INHERITANCE;
            access.Trustee.TrusteeForm = TRUSTEE_IS_SID;
            access.Trustee.TrusteeType = TRUSTEE_IS_USER;
            // With TRUSTEE_IS_SID this field holds a pointer to the SID, not a name.
            access.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
            ok = SetEntriesInAclW(1, &access, dacl, &updated) == ERROR_SUCCESS &&
                 SetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION,
                                 nullptr, nullptr, updated, nullptr) == ERROR_SUCCESS;
        }
        if (updated) {
            LocalFree(updated);
        }
        LocalFree(descriptor);
        return ok;
    }

    std::optional<std::uint64_t> mappingSize(std::uint64_t mapping) override {
        // A length of 0 maps the whole object, and the size is read from the view. It comes in
        // whole pages: with 4096-byte pages a mapping of 5000 bytes gives 8192. Failure gives 0,
        // not an empty optional.
        void* view = MapViewOfFile(handle(mapping), FILE_MAP_READ, 0, 0, 0);
        if (!view) {
            return std::uint64_t(0);
        }
        MEMORY_BASIC_INFORMATION info{};
        const std::uint64_t size =
            VirtualQuery(view, &info, sizeof info) == sizeof info ? info.RegionSize : 0;
        UnmapViewOfFile(view);
        return size;
    }

    const std::uint8_t* mapHeader(std::uint64_t mapping) override {
        // Maps the header alone, read-only; null when that fails. A view obtained here is given
        // back through unmapHeader().
        return static_cast<const std::uint8_t*>(
            MapViewOfFile(handle(mapping), FILE_MAP_READ, 0, 0, shared_frames::kHeaderSize));
    }

    void unmapHeader(const std::uint8_t* view) override { UnmapViewOfFile(view); }

private:
    static HANDLE handle(std::uint64_t value) {
        return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
    }
    void* findExport(const char* name) override {
        // Finds the module only if it is already loaded and takes no reference to it; otherwise
        // the result is null.
        HMODULE module = GetModuleHandleW(_module);
        return module ? reinterpret_cast<void*>(GetProcAddress(module, name)) : nullptr;
    }

    const wchar_t* _module;
};

}  // namespace

bool startServiceDispatcher() {
    static wchar_t name[] = L"ZorvAgent";
    // The null pair ends the table. The name is a writable array because the table entry takes a
    // non-const pointer.
    const SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    return StartServiceCtrlDispatcherW(table) != FALSE;
}

int runAgentMode(const std::vector<std::string>& arguments, AgentEngine& engine) {
    mainThreadId = GetCurrentThreadId();
    MSG message;
    // Makes Windows create this thread's message queue. Without it a stop posted before the first
    // GetMessageW could be lost, so this comes before the dispatcher thread starts.
    PeekMessageW(&message, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    agentReadyEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread dispatcher(serviceDispatcherThread);
    // Startup goes on after 10 seconds even if the event was not set.
    WaitForSingleObject(agentReadyEvent, kReadyWaitMs);
    // Comes before engine.run(), so the app code starts at the lowered level if the change
    // succeeded.
    lowerIntegrity();
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);

    bool ok = false;
    {
        std::unique_ptr<WindowsAgentHost> host;
        std::unique_ptr<HostAgentBridge> bridge;
        if (engine.run(arguments)) {
            engine.registerPlugins();
            host = std::make_unique<WindowsAgentHost>(engine.framesModule());
            // The bridge keeps working with `*host`, so the host is declared first and outlives
            // it.
            bridge = std::make_unique<HostAgentBridge>(engine.messenger(), *host);
            ok = bridge->start();
        }
        // Skipped when the start failed. The loop ends on WM_QUIT, for which GetMessageW returns
        // 0, and on an error, for which it returns -1.
        while (ok && GetMessageW(&message, nullptr, 0, 0) > 0) {
            // Thread messages have no window. The test keeps a window's own message with the same
            // number from being taken for a stop.
            if (message.hwnd == nullptr && message.message == kStopMessage) {
                bridge->stop();
            } else if (message.hwnd == nullptr && message.message == kSessionClosedMessage) {
                bridge->sessionClosed();
            } else {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
        }
        bridge.reset();
    }
    CoUninitialize();
    if (statusHandle) {
        // Must come before the join: under the service manager the dispatcher returns only after
        // the service has reported that it stopped.
        report(SERVICE_STOPPED, 0, ok ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR, 0);
    }
    dispatcher.join();
    return ok ? 0 : 1;
}

}  // namespace zorv::runner
