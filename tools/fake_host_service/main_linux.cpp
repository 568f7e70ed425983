// zorv-fake-host-service on Linux: the broker socket, "host.pid", the frames in a sealed memfd
// with an eventfd, events from stdin.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "common/shared_frames.h"
#include "fake_host_service.h"

namespace {

using namespace zorv;
namespace sf = zorv::shared_frames;

std::mutex outputMutex;
// Replies leave from the main thread and events from the stdin thread, both on the same socket.
std::mutex sendMutex;
std::atomic<bool> quitting{false};
// Set once in main before the signal handlers are installed. While it is empty, cleanUp removes
// nothing.
std::string folder;

void printLine(const std::string& line) {
    std::lock_guard lock(outputMutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Standard output is buffered in blocks on a pipe, so without the flush a waiting test would
    // not see the line.
    std::fflush(stdout);
}

void cleanUp() {
    if (!folder.empty()) {
        ::unlink((folder + "/broker").c_str());
        ::unlink((folder + "/host.pid").c_str());
    }
}

void onSignal(int) {
    cleanUp();
    // Ends the process at once, without running destructors while the detached threads are still
    // working.
    _exit(0);
}

// Collects bits and emits a character for every six, without "=" padding. The single byte 0xff
// gives "_" for its first six bits, then "w" for the last two shifted up by four (index 48).
// Thirty-two bytes give 43 characters.
std::string base64Url(const unsigned char* data, std::size_t size) {
    static const char table[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < size; ++i) {
        // Old bits fall off the top of the 32-bit value, which does no harm: at most 14 low bits
        // are still needed.
        acc = (acc << 8) | data[i];
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(table[(acc >> bits) & 63]);
        }
    }
    if (bits > 0) {
        out.push_back(table[(acc << (6 - bits)) & 63]);
    }
    return out;
}

EVP_PKEY* loadKey(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) {
        return nullptr;
    }
    // The caller owns the key; main holds it until the process ends, as the signer uses it
    // throughout.
    EVP_PKEY* key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    return key;
}

std::string coordinate(EVP_PKEY* key, const char* name) {
    BIGNUM* value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1) {
        return {};
    }
    unsigned char bytes[32] = {};
    // Padded to the full 32 bytes, since a coordinate with leading zero bytes would otherwise
    // encode to a shorter text than a P-256 JWK requires.
    BN_bn2binpad(value, bytes, sizeof bytes);
    BN_free(value);
    return base64Url(bytes, sizeof bytes);
}

// The base64url text of the DER ECDSA signature over SHA-256, as the device key signs.
std::optional<std::string> signWith(EVP_PKEY* key, const wire::Bytes& message) {
    // Without --key there is no key, and the service turns the empty result into a failure reply.
    if (!key) {
        return {};
    }
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::size_t size = 0;
    std::vector<unsigned char> signature;
    // The first EVP_DigestSign call has no buffer and only asks for the largest possible size.
    bool ok = EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
              EVP_DigestSign(context, nullptr, &size, message.data(), message.size()) == 1;
    if (ok) {
        signature.resize(size);
        // This call writes the signature and sets size to its real length. A DER signature is
        // often shorter than the maximum, so the encoding below uses size and not the vector's
        // length.
        ok = EVP_DigestSign(context, signature.data(), &size, message.data(), message.size()) == 1;
    }
    EVP_MD_CTX_free(context);
    if (!ok) {
        return {};
    }
    return base64Url(signature.data(), size);
}

// Copies share the same descriptors and mapping, and nothing is closed on destruction, so a copy
// can be given to the writer thread.
struct Frames {
    int memfd = -1;
    int event = -1;
    std::uint64_t size = 0;
    std::uint8_t* base = nullptr;
};

bool makeFrames(const fake_host::Options& o, Frames& f) {
    const sf::Geometry g{o.width, o.height, o.width * 4};
    // At 320x240 a row is 1280 bytes and the picture 307200, plus the header. The cast makes the
    // product 64 bits wide.
    f.size = sf::kHeaderSize + std::uint64_t(g.stride) * g.height;
    f.memfd = memfd_create("zorv-frames", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    f.event = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The size must be set before the seals below, because a sealed file can no longer grow or
    // shrink.
    if (f.memfd < 0 || f.event < 0 || ftruncate(f.memfd, off_t(f.size)) != 0) {
        return false;
    }
    // The agent refuses a mapping that could shrink under its reads.
    fcntl(f.memfd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    // Writing is not among the seals, so this shared mapping can still be filled and the agent
    // sees the changes.
    void* base = mmap(nullptr, f.size, PROT_READ | PROT_WRITE, MAP_SHARED, f.memfd, 0);
    if (base == MAP_FAILED) {
        return false;
    }
    f.base = static_cast<std::uint8_t*>(base);
    // The header is complete before the writer thread starts and before a client receives the
    // descriptor.
    sf::writeHeader(f.base, g, o.frameFlags);
    return true;
}

// 30 pictures a second of the chosen colour, each behind the sequence counter.
void writeFrames(const fake_host::Options& o, Frames f) {
    // The colour sits in the low 24 bits: 0xff8000 becomes 0xffff8000, stored on a little-endian
    // machine as 00 80 ff ff.
    const std::uint32_t pixel = 0xff000000u | o.color;  // BGRx in memory: B, G, R, x
    auto* seq = sf::sequence(static_cast<void*>(f.base));
    auto next = std::chrono::steady_clock::now();
    while (!quitting) {
        // The counter moves once before the pixels and once after, so a finished picture advances
        // it by 2. A reader that sees it change during a copy knows the picture is torn. The
        // memory orders keep the pixel writes between the two steps.
        seq->fetch_add(1, std::memory_order_acq_rel);
        auto* pixels = reinterpret_cast<std::uint32_t*>(f.base + sf::kHeaderSize);
        std::fill(pixels, pixels + std::size_t(o.width) * o.height, pixel);
        seq->fetch_add(1, std::memory_order_release);
        const std::uint64_t one = 1;
        // Wakes whoever waits on the eventfd. The result is ignored, as a full counter already
        // leaves the descriptor readable.
        [[maybe_unused]] const ssize_t n = ::write(f.event, &one, sizeof one);
        // Counts from the previous due time and not from now, so the time spent drawing does not
        // add up to a drift.
        next += std::chrono::milliseconds(33);
        std::this_thread::sleep_until(next);
    }
}

// One sendmsg call is one whole message on this socket type. The control buffer has room for two
// descriptors, so count must not exceed 2.
bool sendMessage(int client, const wire::Bytes& message, const int* fds = nullptr, int count = 0) {
    std::lock_guard lock(sendMutex);
    iovec io{const_cast<std::uint8_t*>(message.data()), message.size()};
    msghdr header{};
    header.msg_iov = &io;
    header.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 2)] = {};
    if (count > 0) {
        header.msg_control = control;
        header.msg_controllen = CMSG_SPACE(sizeof(int) * std::size_t(count));
        cmsghdr* c = CMSG_FIRSTHDR(&header);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        // The length leaves out the trailing padding that CMSG_SPACE includes: on 64-bit Linux one
        // descriptor has length 20 and space 24.
        c->cmsg_len = CMSG_LEN(sizeof(int) * std::size_t(count));
        std::memcpy(CMSG_DATA(c), fds, sizeof(int) * std::size_t(count));
    }
    // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE.
    return sendmsg(client, &header, MSG_NOSIGNAL) == ssize_t(message.size());
}

// Runs on its own thread until stdin ends; lines that ask for no message are skipped.
void readCommands(int client) {
    std::string line;
    while (std::getline(std::cin, line)) {
        if (const auto message = fake_host::Service::command(line)) {
            sendMessage(client, *message);
        }
    }
}

}  // namespace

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
    // The key is loaded before the folder is touched, so a bad path exits with 2 and leaves
    // nothing behind.
    EVP_PKEY* key = options.keyFile.empty() ? nullptr : loadKey(options.keyFile);
    if (!options.keyFile.empty() && !key) {
        std::fprintf(stderr, "zorv-fake-host-service: cannot read the key %s\n",
                     options.keyFile.c_str());
        return 2;
    }
    if (options.printJwk) {
        if (!key) {
            std::fprintf(stderr, "zorv-fake-host-service: --print-jwk needs --key\n");
            return 2;
        }
        // Only the public coordinates are printed, and the process exits before any socket is
        // made.
        printLine(nlohmann::ordered_json{{"kty", "EC"},
                                         {"crv", "P-256"},
                                         {"x", coordinate(key, OSSL_PKEY_PARAM_EC_PUB_X)},
                                         {"y", coordinate(key, OSSL_PKEY_PARAM_EC_PUB_Y)}}
                      .dump());
        return 0;
    }
    const char* dir = std::getenv("ZORV_HOST_BROKER_DIR");
    // An empty variable counts as unset and selects the default folder.
    folder = dir && *dir ? dir : "/run/zorv-host";
    ::mkdir(folder.c_str(), 0700);

    const int server = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = folder + "/broker";
    // The path must leave room for its terminating zero, which on Linux means at most 107 of the
    // 108 bytes.
    if (server < 0 || path.size() >= sizeof address.sun_path) {
        std::fprintf(stderr, "zorv-fake-host-service: cannot make the socket\n");
        return 1;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    // bind fails if the path exists, which is why a socket left by an earlier run is unlinked just
    // before.
    if (bind(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(server, 4) != 0) {
        std::fprintf(stderr, "zorv-fake-host-service: cannot listen at %s: %s\n", path.c_str(),
                     std::strerror(errno));
        return 1;
    }
    signal(SIGTERM, onSignal);
    signal(SIGINT, onSignal);
    signal(SIGPIPE, SIG_IGN);
    {
        const std::string pidPath = folder + "/host.pid";
        // Written under another name and then renamed, so a reader finds either no new file or a
        // complete one. The socket already listens by then, so whoever sees the id can connect.
        const std::string temporary = pidPath + ".new";
        FILE* file = std::fopen(temporary.c_str(), "w");
        if (!file) {
            return 1;
        }
        std::fprintf(file, "%d\n", int(getpid()));
        std::fclose(file);
        ::chmod(temporary.c_str(), 0644);
        ::rename(temporary.c_str(), pidPath.c_str());
    }

    Frames frames;
    if (!makeFrames(options, frames)) {
        std::fprintf(stderr, "zorv-fake-host-service: cannot make the frames\n");
        return 1;
    }
    // The thread gets its own copies of the options and of the frame handles, and runs until
    // quitting is set.
    std::thread writer(writeFrames, options, frames);
    writer.detach();

    fake_host::Service service(options, std::uint32_t(getpid()),
                               [key](const wire::Bytes& message) { return signWith(key, message); });
    // Must come before the first request, as a capture is refused while the size is 0.
    service.setFramesSize(frames.size);
    // Printed once the socket, the pid file and the frames exist, so a test can wait for this line
    // before it connects.
    printLine(nlohmann::ordered_json{{"ready", true}, {"pid", int(getpid())}}.dump());

    // The socket is reachable by anyone who can enter the folder; only this user (or root) is
    // served.
    int client = -1;
    while (client < 0) {
        client = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR) {
                continue;
            }
            return 1;
        }
        ucred peer{};
        socklen_t length = sizeof peer;
        // The kernel supplies these credentials, so the client cannot choose them. A stranger is
        // closed and the loop waits for the next connection.
        if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
            (peer.uid != getuid() && peer.uid != 0)) {
            ::close(client);
            client = -1;
        }
    }
    // Started only once a client is accepted; lines written to stdin earlier wait there until
    // then.
    std::thread commands(readCommands, client);
    commands.detach();

    // The extra byte lets a message just past the limit show its excess length instead of being
    // cut down to a legal size.
    std::vector<std::uint8_t> buffer(wire::kMaxMessage + 1);
    for (;;) {
        // Each call returns one whole message. Zero means the client has closed, and the service
        // then ends, since it serves a single client.
        const ssize_t n = recv(client, buffer.data(), buffer.size(), 0);
        if (n <= 0) {
            break;
        }
        const wire::View message(buffer.data(), std::size_t(n));
        // Logged before it is answered, so malformed and refused messages leave a line too.
        printLine(fake_host::Service::logLine(message));
        const auto answer = service.answer(message);
        if (!answer) {
            continue;
        }
        if (answer->withFrames) {
            // The order is fixed: the memory first, the eventfd second. Passing them gives the
            // client its own duplicates, so a later capture can send the same two again.
            const int fds[2] = {frames.memfd, frames.event};
            sendMessage(client, answer->reply, fds, 2);
        } else {
            sendMessage(client, answer->reply);
        }
    }
    quitting = true;
    cleanUp();
    return 0;
}
