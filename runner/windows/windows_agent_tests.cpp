// Host-agent mode's Windows side under Wine: `BrokerClient` over a real message-mode pipe served
// by the fake host service's Windows build, the frames mapping it duplicates into this process,
// and the service dispatcher outside the service manager. Wine has no "ZorvHost" service here,
// so the pid check is fed from the host.pid the fake writes (the transport's service-process
// source); everything else is the real code path.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "common/shared_frames.h"
#include "runner/core/broker_client.h"
#include "runner/core/wire.h"
#include "runner/windows/agent_mode.h"
#include "runner/windows/pipe_broker_transport.h"
#include "runner/windows/test_check.h"

using namespace zorv;
using namespace zorv::runner;

namespace {

// GetTempPathW ends its result with a backslash, so the name is simply appended. A folder left by
// an earlier run is reused, as CreateDirectoryW's failure is ignored.
std::wstring folder() {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    std::wstring f = std::wstring(temp) + L"zorv-agent-tests";
    CreateDirectoryW(f.c_str(), nullptr);
    return f;
}

// Gives 0 when the file is absent or holds no number, which matches no running fake and so also
// serves as "not ready yet" while Fake waits.
DWORD pidFromFile() {
    const std::wstring path = folder() + L"\\host.pid";
    FILE* file = _wfopen(path.c_str(), L"r");
    unsigned long pid = 0;
    if (file) {
        if (std::fscanf(file, "%lu", &pid) != 1) {
            pid = 0;
        }
        std::fclose(file);
    }
    return DWORD(pid);
}

// The fake's Windows build, beside this program, with its stdin kept for commands.
struct Fake {
    PROCESS_INFORMATION process{};
    HANDLE input = nullptr;

    explicit Fake(const std::wstring& options) {
        // A pid left by an earlier fake must go first, so that the wait below can only be
        // satisfied by the new process.
        DeleteFileW((folder() + L"\\host.pid").c_str());
        SetEnvironmentVariableW(L"ZORV_HOST_BROKER_DIR", folder().c_str());
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring exe(self);
        exe = exe.substr(0, exe.find_last_of(L"\\/") + 1) + L"zorv-fake-host-service.exe";
        std::wstring command = L"\"" + exe + L"\" " + options;
        SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
        HANDLE readEnd = nullptr;
        CreatePipe(&readEnd, &input, &inherit, 0);
        // Only the read end may be inherited. If the child also held the write end, its stdin
        // would never reach end of file.
        SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = readEnd;
        // The fake's output goes to stderr, which keeps it out of this program's report on stdout.
        startup.hStdOutput = GetStdHandle(STD_ERROR_HANDLE);
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
        // CreateProcessW may write into the command line, so it gets the string's own mutable
        // buffer.
        CHECK(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                             &startup, &process));
        // The child has its own copy. With this one closed, a write to a dead fake fails instead
        // of filling a pipe nobody reads.
        CloseHandle(readEnd);
        // Waits up to 100 x 50 ms, five seconds, for the fake to write its own pid.
        for (int i = 0; i < 100 && pidFromFile() != process.dwProcessId; ++i) {
            Sleep(50);
        }
        CHECK(pidFromFile() == process.dwProcessId);
    }
    // Waits for the process to end because the next test starts a fake on the same pipe name and
    // the same host.pid.
    ~Fake() {
        TerminateProcess(process.hProcess, 0);
        WaitForSingleObject(process.hProcess, 5000);
        CloseHandle(process.hProcess);
        CloseHandle(process.hThread);
        CloseHandle(input);
    }
    void command(const std::string& line) {
        const std::string text = line + "\n";
        DWORD written = 0;
        WriteFile(input, text.data(), DWORD(text.size()), &written, nullptr);
    }
};

// The source supplies the pid the transport expects of the service; a test passes its own to make
// that check fail.
std::unique_ptr<BrokerTransport> transport(PipeBrokerTransport::ServiceProcess source = pidFromFile) {
    return std::make_unique<PipeBrokerTransport>(PipeBrokerTransport::kPipeName, source);
}

void helloAndFlags() {
    // In each test the fake is declared before the client, so the client is destroyed first, while
    // its service still runs.
    Fake fake(L"--flags 1 --frame-flags 1 --frames 32x16");
    BrokerClient client(transport(), {}, {});
    CHECK(client.connect());
    CHECK(client.horizontalScroll());

    std::array<std::uint8_t, wire::kCaptureGrantSize> data{};
    CHECK(client.request(wire::Type::startCapture, wire::captureRequest(0), data.data(),
                         data.size()) == 0);
    const auto grant = wire::parseCaptureGrant(data);
    // A 4096-byte header plus one 32 x 16 image at 4 bytes a pixel: 4096 + 2048 = 6144.
    CHECK(grant && grant->size == 4096 + 32 * 4 * 16);
    const HANDLE mapping = reinterpret_cast<HANDLE>(std::uintptr_t(grant->mapping));
    const auto* header = static_cast<const std::uint8_t*>(
        MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, shared_frames::kHeaderSize));
    CHECK(header);
    // CHECK only counts a failure and goes on, so the null case needs its own guard before the
    // header is read.
    if (header) {
        CHECK(shared_frames::readWord(header, shared_frames::kFlagsOffset) == 1);
        shared_frames::Geometry g;
        CHECK(shared_frames::readGeometry(header, grant->size, g) && g.width == 32);
        UnmapViewOfFile(header);
    }
    // Both handles in the grant were duplicated into this process, so the test owns them and must
    // close them.
    CloseHandle(mapping);
    CloseHandle(reinterpret_cast<HANDLE>(std::uintptr_t(grant->event)));
}

void anotherProcessIsRefused() {
    Fake fake(L"");
    // The pipe is there, but the service manager's record names another process.
    BrokerClient client(transport([] { return GetCurrentProcessId(); }), {}, {});
    CHECK(!client.connect());
    // A pid of 0 stands for a service that is not running; it must be refused although the pipe
    // answers.
    BrokerClient absent(transport([] { return DWORD(0); }), {}, {});
    CHECK(!absent.connect());
}

// The pid source names the real fake here, so the refusal has to come from the pid in the hello.
void helloNamingAnotherProcess() {
    Fake fake(L"--wrong-pid");
    BrokerClient client(transport(), {}, {});
    CHECK(!client.connect());
}

void wrongIdTimesOut() {
    Fake fake(L"--reply-wrong-id 9");
    BrokerClient client(transport(), {}, {});
    CHECK(client.connect());
    const auto start = std::chrono::steady_clock::now();
    // A reply with another id must not complete this request, which then runs into its timeout.
    // The check asks for 4900 ms, leaving a little room for timer rounding.
    CHECK(client.request(wire::Type::grantInput, {}, nullptr, 0) == BrokerClient::kLocalFailure);
    CHECK(std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(4900));
    // A timeout fails only its own request: the connection stays usable and the next one is
    // answered.
    CHECK(client.request(wire::Type::revokeInput, {}, nullptr, 0) == 0);
}

void oversizedEndsTheReader() {
    Fake fake(L"");
    // Atomic because the callbacks come from another thread: this one only sleeps and polls. Both
    // counters are declared before the client, which holds references to them through its
    // callbacks.
    std::atomic<int> closed{0};
    std::atomic<int> events{0};
    BrokerClient client(
        transport(), [&](std::uint16_t, const std::uint8_t*, std::size_t) { ++events; },
        [&] { ++closed; });
    CHECK(client.connect());
    fake.command(R"({"event":"stopAgent"})");
    // This event proves the reader delivers messages, so the close that follows can be put down to
    // the oversized one. The wait is at most 100 x 20 ms, two seconds.
    for (int i = 0; i < 100 && events == 0; ++i) {
        Sleep(20);
    }
    CHECK(events == 1);
    fake.command(R"({"oversize":true})");
    for (int i = 0; i < 200 && closed == 0; ++i) {
        Sleep(20);
    }
    // The close callback must come exactly once, and later requests must fail locally.
    CHECK(closed == 1);
    CHECK(client.stopped());
    CHECK(client.request(wire::Type::revokeInput, {}, nullptr, 0) == BrokerClient::kLocalFailure);
}

void dispatcherFailsOutsideTheServiceManager() {
    const auto start = std::chrono::steady_clock::now();
    CHECK(!startServiceDispatcher());
    // Read straight after the call, before another API call can overwrite the thread's last error.
    const DWORD error = GetLastError();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::printf("dispatcher failed after %lld ms (error %lu)\n", (long long)took.count(),
                error);
    // Windows fails at once; Wine first waits 10 s for a control pipe that never comes.
    CHECK(error == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
    CHECK(took < std::chrono::seconds(15));
}

}  // namespace

// The tests run one after another because they share the folder, host.pid and the pipe name. The
// exit code is 1 if any CHECK failed.
int main() {
    dispatcherFailsOutsideTheServiceManager();
    helloAndFlags();
    anotherProcessIsRefused();
    helloNamingAnotherProcess();
    wrongIdTimesOut();
    oversizedEndsTheReader();
    std::printf("%s (%d failed)\n", failures ? "FAILED" : "PASSED", failures);
    return failures ? 1 : 0;
}
