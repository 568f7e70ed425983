// zorv-fake-host-service on Windows: the message-mode pipe "\\.\pipe\ZorvHostBroker", the
// frames in a file mapping with an event, both duplicated into the agent's process, events from
// stdin. It writes its process id to host.pid in ZORV_HOST_BROKER_DIR (when set) for tests that
// cannot register it with the service manager. Signing needs a key store it does not have.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/shared_frames.h"
#include "fake_host_service.h"

namespace {

using namespace zorv;
namespace sf = zorv::shared_frames;

// Plays the service side of the host broker for one client. main fills a shared mapping with a
// solid colour from a background thread, opens the pipe and waits until a client of the same user
// connects. From then on the main thread reads requests, logs them and answers, while a second
// thread turns lines from stdin into messages on the same pipe. The two writers share the pipe
// handle and take turns through sendMutex; outputMutex keeps printed lines whole. When a read
// fails, main returns and the detached threads end with the process.
std::mutex outputMutex;
std::mutex sendMutex;
HANDLE pipe = INVALID_HANDLE_VALUE;

void printLine(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Sends one whole pipe message and waits for it; false means it failed or was cut short. The pipe
// is overlapped, so a write may report ERROR_IO_PENDING, which counts as started, not failed.
bool sendMessage(const wire::Bytes& message) {
    std::lock_guard lock(sendMutex);
    OVERLAPPED o{};
    // Each operation has its own event because a read is usually pending on the same handle.
    // Without it, the wait would be on the pipe handle itself, which the other operation's
    // completion can signal too.
    o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD written = 0;
    bool ok = WriteFile(pipe, message.data(), DWORD(message.size()), nullptr, &o) ||
              GetLastError() == ERROR_IO_PENDING;
    ok = ok && GetOverlappedResult(pipe, &o, &written, TRUE) && written == message.size();
    CloseHandle(o.hEvent);
    return ok;
}

// The client must run as this user: the pipe is opened anonymously, so its token is read from
// its process instead.
bool clientIsOurUser() {
    ULONG pid = 0;
    if (!GetNamedPipeClientProcessId(pipe, &pid)) {
        return false;
    }
    // Leaves a TOKEN_USER in out. Its Sid points into that same buffer, so both vectors must live
    // until EqualSid has run.
    const auto userOf = [](HANDLE process, std::vector<BYTE>& out) {
        HANDLE token = nullptr;
        if (!OpenProcessToken(process, TOKEN_QUERY, &token)) {
            return false;
        }
        DWORD size = 0;
        // This first call is expected to fail; it only reports the size needed. If size stays 0,
        // the second call is skipped and the result is false.
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        out.resize(size);
        const bool ok = size && GetTokenInformation(token, TokenUser, out.data(), size, &size);
        CloseHandle(token);
        return ok;
    };
    HANDLE client = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (!client) {
        return false;
    }
    std::vector<BYTE> theirs, ours;
    const bool ok = userOf(client, theirs) && userOf(GetCurrentProcess(), ours) &&
                    EqualSid(reinterpret_cast<TOKEN_USER*>(theirs.data())->User.Sid,
                             reinterpret_cast<TOKEN_USER*>(ours.data())->User.Sid);
    CloseHandle(client);
    return ok;
}

// Runs on its own thread until stdin ends; the end of stdin stops only this thread, and requests
// are still answered. Lines for which command gives no message are dropped.
void readCommands() {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (const auto message = fake_host::Service::command(line)) {
            sendMessage(*message);
        }
    }
}

}  // namespace

// Exits with 2 for options it cannot accept, 1 when a system object cannot be made, and 0 after
// help or once the client is gone.
int main(int argc, char** argv) {
    std::vector<std::string> arguments(argv + 1, argv + argc);
    fake_host::Options options;
    if (const auto error = fake_host::parseOptions(arguments, options)) {
        std::fprintf(stderr, "zorv-fake-host-service: %s\n%s", error->c_str(),
                     fake_host::helpText().c_str());
        return 2;
    }
    if (options.help) {
        std::fputs(fake_host::helpText().c_str(), stdout);
        return 0;
    }
    if (!options.keyFile.empty() || options.printJwk) {
        std::fprintf(stderr, "zorv-fake-host-service: this build cannot sign\n");
        return 2;
    }

    const sf::Geometry g{options.width, options.height, options.width * 4};
    // Widened to 64 bits before multiplying, then split into the high and low halves that
    // CreateFileMappingW wants. For example, 1280 by 720 gives a stride of 5120 and 3686400 bytes
    // of pixels after the header.
    const std::uint64_t size = sf::kHeaderSize + std::uint64_t(g.stride) * g.height;
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
                                        DWORD(size >> 32), DWORD(size), nullptr);
    // An auto-reset event: each signal releases one wait, and frames finished while nobody waits
    // merge into a single signal.
    HANDLE frameEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    auto* base = mapping ? static_cast<std::uint8_t*>(
                               MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, 0))
                         : nullptr;
    if (!base || !frameEvent) {
        return 1;
    }
    sf::writeHeader(base, g, options.frameFlags);
    std::thread([&options, base, frameEvent] {
        auto* seq = sf::sequence(static_cast<void*>(base));
        for (;;) {
            // The counter moves once before and once after the fill, so its parity during a write
            // differs from its parity at rest. A reader that sees the count change during its copy
            // knows the pixels may be mixed.
            seq->fetch_add(1);
            auto* px = reinterpret_cast<std::uint32_t*>(base + sf::kHeaderSize);
            std::fill(px, px + std::size_t(options.width) * options.height,
                      0xff000000u | options.color);
            seq->fetch_add(1);
            SetEvent(frameEvent);
            Sleep(33);
        }
    }).detach();

    // FILE_FLAG_FIRST_PIPE_INSTANCE makes this fail if the name is already taken, and the limit of
    // 1 means one client at a time.
    pipe = CreateNamedPipeW(L"\\\\.\\pipe\\ZorvHostBroker",
                            PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                            PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1,
                            DWORD(wire::kMaxMessage * 2), DWORD(wire::kMaxMessage * 2), 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        std::fprintf(stderr, "zorv-fake-host-service: cannot make the pipe (%lu)\n",
                     GetLastError());
        return 1;
    }
    // Written only once the pipe exists, so a test that finds the file can already connect.
    if (const char* folder = std::getenv("ZORV_HOST_BROKER_DIR"); folder && *folder) {
        const std::string path = std::string(folder) + "\\host.pid";
        if (FILE* f = std::fopen(path.c_str(), "w")) {
            std::fprintf(f, "%lu\n", GetCurrentProcessId());
            std::fclose(f);
        }
    }
    fake_host::Service service(options, std::uint32_t(GetCurrentProcessId()), {});
    service.setFramesSize(size);
    printLine(nlohmann::ordered_json{{"ready", true}, {"pid", GetCurrentProcessId()}}.dump());

    for (;;) {
        OVERLAPPED o{};
        o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD ignored = 0;
        // A client may connect between the making of the pipe and this call. Windows then reports
        // ERROR_PIPE_CONNECTED, which is a success here.
        const bool connected = ConnectNamedPipe(pipe, &o)
                                   ? true
                                   : GetLastError() == ERROR_PIPE_CONNECTED ||
                                         (GetLastError() == ERROR_IO_PENDING &&
                                          GetOverlappedResult(pipe, &o, &ignored, TRUE));
        CloseHandle(o.hEvent);
        if (connected && clientIsOurUser()) {
            break;
        }
        // Frees the single instance so that the next client can try.
        DisconnectNamedPipe(pipe);
    }
    // Started only after a client is accepted, so commands typed earlier wait in stdin instead of
    // being written to an unconnected pipe.
    std::thread(readCommands).detach();

    ULONG clientPid = 0;
    GetNamedPipeClientProcessId(pipe, &clientPid);
    // Needed only to duplicate handles. If it is null, the loop still runs, but requests for
    // frames are refused.
    HANDLE client = OpenProcess(PROCESS_DUP_HANDLE, FALSE, clientPid);

    std::vector<std::uint8_t> buffer(wire::kMaxMessage);
    for (;;) {
        OVERLAPPED o{};
        o.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        DWORD got = 0;
        bool ok = ReadFile(pipe, buffer.data(), DWORD(buffer.size()), nullptr, &o) ||
                  GetLastError() == ERROR_IO_PENDING;
        ok = ok && GetOverlappedResult(pipe, &o, &got, TRUE);
        CloseHandle(o.hEvent);
        // Also the normal way out: the read fails when the client closes its end.
        if (!ok) {
            break;
        }
        const wire::View message(buffer.data(), got);
        printLine(fake_host::Service::logLine(message));
        auto answer = service.answer(message);
        if (!answer) {
            continue;
        }
        if (answer->withFrames) {
            // The grant names handles valid in the agent's process, which its DACL lets us make.
            HANDLE theirMapping = nullptr, theirEvent = nullptr;
            // The client gets a read-only view of the frames and may wait on the event but not set
            // it.
            if (!client ||
                !DuplicateHandle(GetCurrentProcess(), mapping, client, &theirMapping,
                                 FILE_MAP_READ, FALSE, 0) ||
                !DuplicateHandle(GetCurrentProcess(), frameEvent, client, &theirEvent,
                                 SYNCHRONIZE, FALSE, 0)) {
                // Refuses with code 1, under the id of the request, in place of the grant the
                // service had prepared.
                const auto header = wire::parseMessage(message);
                answer->reply = wire::message(wire::Type::reply, header->id, wire::replyPayload(1));
            } else {
                // The service's grant cannot know the duplicated handles, so it is unpacked past
                // the header and reply prefix and packed again with them. Only its size and the
                // reply's id are carried over.
                const auto header = wire::parseMessage(answer->reply);
                const auto grant = wire::parseCaptureGrant(
                    wire::View(answer->reply).subspan(wire::kHeaderSize + wire::kReplyPrefixSize));
                answer->reply = wire::message(
                    wire::Type::reply, header->id,
                    wire::replyPayload(
                        0, wire::packCaptureGrant(
                               {std::uint64_t(reinterpret_cast<std::uintptr_t>(theirMapping)),
                                std::uint64_t(reinterpret_cast<std::uintptr_t>(theirEvent)),
                                grant->size})));
            }
        }
        sendMessage(answer->reply);
    }
    return 0;
}
