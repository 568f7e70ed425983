/*
 * Carries messages and file descriptors between the program and the host service over a Unix
 * socket. open() retries while the service starts, then compares the peer's process id with the
 * one in host.pid and keeps the socket only if they match. write() sends one message per call, and
 * read() blocks until a message, the end of the stream or a wake-up from interrupt(), which goes
 * through a pipe made in the constructor. The socket is atomic, with -1 meaning closed, and a
 * failed open() leaves its reason in `_error`.
 */
#include "runner/linux/unix_broker_transport.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace zorv::runner {

namespace {

// Fifty tries with a pause of 100 ms give a starting service about five seconds.
constexpr int kConnectTries = 50;
constexpr auto kRetryPause = std::chrono::milliseconds(100);
// A reply carries at most the mapping and the event; room for a few more so that an unexpected
// extra one is received (and closed) rather than truncating the control data.
constexpr int kMaxDescriptors = 8;

// Mode 0644 passes, while 0664 fails because the group could write.
bool trustedFile(const struct stat& st) {
    return (st.st_uid == 0 || st.st_uid == getuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

std::string UnixBrokerTransport::defaultFolder() {
    if (const char* folder = std::getenv(kFolderVariable); folder && *folder) {
        return folder;
    }
    return "/run/zorv-host";
}

// Returns 0 on failure, with the reason in `why`; a process id of 0 is itself refused, so the two
// cannot be confused.
std::uint32_t readServicePid(const std::string& folder, std::string& why) {
    const std::string path = folder + "/host.pid";
    // O_NOFOLLOW refuses a symbolic link in the file's place. The checks below use the open
    // descriptor, not the path, so the file checked is the file read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        why = "the host service is not running (no " + path + ")";
        return 0;
    }
    struct stat st {};
    char text[32] = {};
    const bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && trustedFile(st);
    const ssize_t n = ok ? ::read(fd, text, sizeof text - 1) : -1;
    ::close(fd);
    if (!ok) {
        why = path + " may be written by someone else";
        return 0;
    }
    std::uint64_t pid = 0;
    ssize_t i = 0;
    // For "1234\n", n is 5 and the loop stops at i = 4 on the newline, which is accepted. "12 34"
    // stops at i = 2 and is refused, and a failed read (n = -1) leaves i at 0, refused too.
    // Stopping above 0x7fffffff keeps a long run of digits from overflowing.
    for (; i < n && text[i] >= '0' && text[i] <= '9'; ++i) {
        pid = pid * 10 + std::uint64_t(text[i] - '0');
        if (pid > 0x7fffffff) {
            break;
        }
    }
    const bool rest = i == n || (i == n - 1 && text[i] == '\n');
    if (i == 0 || !rest || pid == 0 || pid > 0x7fffffff) {
        why = path + " does not hold a process id";
        return 0;
    }
    return std::uint32_t(pid);
}

UnixBrokerTransport::UnixBrokerTransport(std::string folder) : _folder(std::move(folder)) {
    // Non-blocking, so interrupt() cannot hang on a full pipe. Without a pipe both ends stay -1
    // and read() waits on the socket alone.
    if (pipe2(_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        _wake[0] = _wake[1] = -1;
    }
}

UnixBrokerTransport::~UnixBrokerTransport() {
    close();
    for (int& fd : _wake) {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
    }
}

bool UnixBrokerTransport::open(std::uint32_t& servicePid) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = _folder + "/broker";
    // The terminating zero must fit as well, so a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof address.sun_path) {
        _error = "the broker folder's path is too long";
        return false;
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

    int fd = -1;
    for (int attempt = 0; attempt < kConnectTries; ++attempt) {
        // Each try takes a fresh socket, since a failed connect leaves the old one in an
        // unspecified state.
        fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            _error = std::string("cannot make a socket: ") + std::strerror(errno);
            return false;
        }
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            break;
        }
        // Saved first, because close() may overwrite errno.
        const int error = errno;
        ::close(fd);
        fd = -1;
        // Absent or not yet listening: the service may still be starting.
        if (error != ENOENT && error != ECONNREFUSED && error != EAGAIN) {
            _error = "cannot reach the host service: " + std::string(std::strerror(error));
            return false;
        }
        std::this_thread::sleep_for(kRetryPause);
    }
    if (fd < 0) {
        _error = "the host service is not reachable at " + path;
        return false;
    }

    // The process serving the socket must be the running service, checked before anything is
    // sent: a socket left in the folder by anyone else is refused.
    ucred peer{};
    socklen_t length = sizeof peer;
    const std::uint32_t expected = readServicePid(_folder, _error);
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.pid <= 0 ||
        expected == 0 || std::uint32_t(peer.pid) != expected) {
        // When no process id could be read, readServicePid() has already put its own reason in
        // `_error`, which is kept.
        if (expected != 0) {
            _error = "the broker socket is not served by the host service";
        }
        ::close(fd);
        return false;
    }
    servicePid = expected;
    // Published only after the check, so write() and read() cannot use a socket whose peer is not
    // yet confirmed.
    _socket = fd;
    return true;
}

bool UnixBrokerTransport::write(const wire::Bytes& message) {
    const int fd = _socket;
    if (fd < 0) {
        return false;
    }
    for (;;) {
        // A SOCK_SEQPACKET send is one whole message, so there is no remainder to send.
        // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that would end the
        // process.
        const ssize_t n = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n == ssize_t(message.size());
    }
}

bool UnixBrokerTransport::read(wire::Bytes& buffer, std::vector<std::uint64_t>& handles) {
    const int fd = _socket;
    if (fd < 0) {
        return false;
    }
    // Room for the largest message; on success the buffer is cut to the length received.
    buffer.resize(wire::kMaxMessage);
    for (;;) {
        pollfd waits[2] = {{fd, POLLIN, 0}, {_wake[0], POLLIN, 0}};
        const int ready = poll(waits, _wake[0] >= 0 ? 2 : 1, -1);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        // The byte is not taken out of the pipe, so an interrupt that comes before read() begins
        // still ends it, and later reads as well.
        if (waits[1].revents != 0) {
            return false;
        }
        iovec io{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxDescriptors)];
        msghdr header{};
        header.msg_iov = &io;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        // MSG_DONTWAIT keeps a readiness that has since gone from blocking here, out of reach of
        // the wake pipe; EAGAIN goes back to poll().
        const ssize_t n = recvmsg(fd, &header, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); n >= 0 && c; c = CMSG_NXTHDR(&header, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
                // cmsg_len counts the header too. With a header of 16 bytes, two descriptors give
                // 24 - 16 = 8 bytes, and 8 / 4 = 2.
                const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
                const int* fds = reinterpret_cast<const int*>(CMSG_DATA(c));
                for (std::size_t i = 0; i < count; ++i) {
                    int received = -1;
                    std::memcpy(&received, fds + i, sizeof received);
                    // Added before the truncation check below, so the caller receives these
                    // descriptors even when read() returns false and can close them through
                    // closeHandle().
                    handles.push_back(std::uint64_t(received));
                }
            }
        }
        // End of stream, an error, or a message that did not fit: the reading ends.
        if (n <= 0 || (header.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0) {
            return false;
        }
        buffer.resize(std::size_t(n));
        return true;
    }
}

void UnixBrokerTransport::interrupt() {
    if (_wake[1] >= 0) {
        const char byte = 1;
        // The result does not matter: if the pipe is full, it already holds bytes that wake the
        // reader.
        [[maybe_unused]] const ssize_t n = ::write(_wake[1], &byte, 1);
    }
}

void UnixBrokerTransport::closeHandle(std::uint64_t handle) {
    // A larger value is no descriptor, and the cast to int could turn it into the number of an
    // unrelated one.
    if (handle <= std::uint64_t(0x7fffffff)) {
        ::close(int(handle));
    }
}

void UnixBrokerTransport::close() {
    // The exchange hands the descriptor to one caller only, so repeated or simultaneous calls do
    // not close it twice.
    const int fd = _socket.exchange(-1);
    if (fd >= 0) {
        ::close(fd);
    }
}

}  // namespace zorv::runner
