#include "app/shared_folder_native.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QRandomGenerator>
#include <QString>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/async.h"
#include "common/utf16.h"

namespace zorv {

namespace {

constexpr const char* kChooseFolder = "Choose a local folder.";
constexpr const char* kChooseWithoutLinks = "Choose a specific local folder without links.";
constexpr const char* kFolderUnavailable = "The shared folder is unavailable.";
constexpr const char* kTooLarge = "Choose a smaller folder to share.";
constexpr const char* kItemChanged = "The shared item has changed.";
constexpr const char* kNoLinks = "Links cannot be shared.";
constexpr const char* kFileUnavailable = "The shared file is unavailable.";
constexpr const char* kFileTooLarge = "The shared file exceeds 10 GB.";
constexpr const char* kFileChanged = "The shared file has changed.";

// A failure of a check, with the user text it ends in.
struct CheckError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class Fd {
public:
    explicit Fd(int fd = -1) : _fd(fd) {}
    Fd(Fd&& other) noexcept : _fd(std::exchange(other._fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        reset();
        _fd = std::exchange(other._fd, -1);
        return *this;
    }
    ~Fd() { reset(); }
    int get() const { return _fd; }
    int release() { return std::exchange(_fd, -1); }
    void reset() {
        if (_fd >= 0)
            ::close(_fd);
        _fd = -1;
    }

private:
    int _fd;
};

// The real path of what `fd` has open.
std::string realPathOf(int fd) {
    char buffer[PATH_MAX + 1];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), buffer, PATH_MAX);
    if (n <= 0)
        return {};
    return std::string(buffer, std::size_t(n));
}

// Opens `path` without following a link in its last part, checks that it is of the expected
// kind and that its real path is `path` itself (no link anywhere on the way). The item stays
// open, so what is read afterwards is what was checked.
Fd openChecked(const std::string& path, bool folder, struct stat* status = nullptr) {
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (folder ? O_DIRECTORY : 0);
    Fd fd(::open(path.c_str(), flags));
    if (fd.get() < 0) {
        // A folder opened over a link fails with ENOTDIR rather than ELOOP.
        struct stat link {};
        if (errno == ELOOP || (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)))
            throw CheckError(kNoLinks);
        throw CheckError(kItemChanged);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw CheckError(kItemChanged);
    if (folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))
        throw CheckError(kItemChanged);
    if (realPathOf(fd.get()) != path)
        throw CheckError(kNoLinks);
    if (status != nullptr)
        *status = st;
    return fd;
}

bool acceptableName(const std::string& name) {
    if (name.empty() || name[0] == '.' || !utf16::isValidUtf8(name))
        return false;
    const std::size_t units = utf16::length(name);
    if (units < 1 || units > 240)
        return false;
    for (unsigned char c : name) {
        if (c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':')
            return false;
    }
    return true;
}

struct ScanItem {
    std::string name;
    bool folder = false;
    std::int64_t size = 0;
};

// One folder's enumeration, run on a worker thread; the event loop hears of its end.
struct Scan {
    // Entries the publication handed out before this listing: they count against its budget.
    std::size_t handedOut = 0;
    std::atomic<int> seen{0};
    std::string error;  // set before `finished` is posted
    std::vector<ScanItem> items;
    Completion finished;  // touched on the event loop only
};

void scanFolder(const std::string& folder, Scan& scan) {
    try {
        Fd dir = openChecked(folder, true);
        DIR* stream = ::fdopendir(dir.get());
        if (stream == nullptr)
            throw CheckError(kItemChanged);
        dir.release();  // the stream owns it now
        const int dirFd = ::dirfd(stream);
        struct Closer {
            DIR* d;
            ~Closer() { ::closedir(d); }
        } closer{stream};
        while (dirent* item = ::readdir(stream)) {
            const std::string name = item->d_name;
            if (name == "." || name == "..")
                continue;
            // Per folder every item counts, hidden ones too; per publication every entry.
            if (scan.seen.fetch_add(1) + 1 > SharedFolder::kMaxItemsPerFolder ||
                scan.handedOut + scan.items.size() >= std::size_t(SharedFolder::kMaxEntries))
                throw CheckError(kTooLarge);
            if (!acceptableName(name))
                continue;
            struct stat st {};
            // Relative to the folder that was checked, and never through a link.
            if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;  // gone meanwhile
            if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
                continue;  // links, devices, sockets
            scan.items.push_back(ScanItem{name, S_ISDIR(st.st_mode),
                                          S_ISDIR(st.st_mode) ? 0 : std::int64_t(st.st_size)});
        }
        // The folder itself must still be what it was.
        openChecked(folder, true);
    } catch (const std::exception& e) {
        scan.error = e.what();
    }
}

std::string joinPath(const std::string& folder, const std::string& name) {
    return folder == "/" ? "/" + name : folder + "/" + name;
}

struct FileStamp {
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
};

FileStamp stampOf(const struct stat& st) {
    return FileStamp{std::int64_t(st.st_size),
                     std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// A shared file's bytes, read from the file that was checked when the stream began.
class SharedFileStream : public ChunkStream {
public:
    SharedFileStream(std::string path, FileStamp stamp) : _path(std::move(path)), _stamp(stamp) {}

    QCoro::Task<std::optional<QByteArray>> next() override {
        if (_ended)
            co_return std::nullopt;
        if (_fd.get() < 0) {
            struct stat st {};
            _fd = openChecked(_path, false, &st);
            const FileStamp now = stampOf(st);
            if (now.size != _stamp.size || now.mtimeNs != _stamp.mtimeNs)
                throw std::runtime_error(kFileChanged);
        }
        const std::int64_t left = _stamp.size - _offset;
        if (left <= 0) {
            finish();
            co_return std::nullopt;
        }
        QByteArray chunk(qsizetype(std::min<std::int64_t>(left, 65536)), Qt::Uninitialized);
        const ssize_t n = ::pread(_fd.get(), chunk.data(), std::size_t(chunk.size()), _offset);
        if (n <= 0)
            throw std::runtime_error(kFileChanged);
        chunk.resize(qsizetype(n));
        _offset += n;
        co_return chunk;
    }
    void cancel() override {
        _ended = true;
        _fd.reset();
    }

private:
    void finish() {
        struct stat st {};
        const bool same = ::fstat(_fd.get(), &st) == 0 && stampOf(st).size == _stamp.size &&
                          stampOf(st).mtimeNs == _stamp.mtimeNs;
        _ended = true;
        _fd.reset();
        if (!same)
            throw std::runtime_error(kFileChanged);
        openChecked(_path, false);  // still the same kind of item, and still no link
    }

    std::string _path;
    FileStamp _stamp;
    Fd _fd;
    std::int64_t _offset = 0;
    bool _ended = false;
};

}  // namespace

SharedFolder::SharedFolder(std::string root, std::string idPrefix)
    : _root(std::move(root)), _idPrefix(std::move(idPrefix)) {}

std::shared_ptr<SharedFolder> SharedFolder::open(const std::string& path) {
    namespace fs = std::filesystem;
    std::error_code error;
    const fs::path given(path);
    if (path.empty() || !fs::is_directory(given, error))
        throw std::runtime_error(kChooseFolder);
    std::string absolute = fs::absolute(given, error).lexically_normal().string();
    while (absolute.size() > 1 && absolute.back() == '/')
        absolute.pop_back();
    char resolved[PATH_MAX + 1];
    if (::realpath(absolute.c_str(), resolved) == nullptr)
        throw std::runtime_error(kChooseFolder);
    const std::string real = resolved;
    // Case matters here: on this file system two names that differ in case are two folders.
    if (real != absolute || real == "/" || real.starts_with("//"))
        throw std::runtime_error(kChooseWithoutLinks);
    const std::uint32_t prefix = QRandomGenerator::system()->generate();
    return std::shared_ptr<SharedFolder>(
        new SharedFolder(real, QString::number(prefix, 16).toStdString()));
}

void SharedFolder::touch(const std::string& token) {
    _recent.remove(token);
    _recent.push_front(token);
}

void SharedFolder::remember(const std::string& token, std::vector<Entry> listing) {
    // Kept for the publication's life: an id the viewer holds stays valid, and the budget of
    // kMaxEntries bounds what is kept.
    for (const Entry& e : listing)
        _entries[e.id] = e;
    _listings[token] = std::move(listing);
    touch(token);
}

QCoro::Task<nlohmann::ordered_json> SharedFolder::list(std::string token, int page) {
    if (page < 0 || page > kLastPage)
        throw std::runtime_error(kFolderUnavailable);
    std::string folder;
    if (token == "root") {
        folder = _root;
    } else {
        auto it = _entries.find(token);
        if (it == _entries.end() || !it->second.folder)
            throw std::runtime_error(kFolderUnavailable);
        folder = it->second.path;
    }
    openChecked(folder, true);

    if (!_listings.count(token)) {
        auto alive = _guard.watch();
        auto scan = std::make_shared<Scan>();
        scan->handedOut = _entries.size();
        std::thread([scan, folder] {
            scanFolder(folder, *scan);
            QMetaObject::invokeMethod(
                QCoreApplication::instance(), [scan] { scan->finished.succeed(); },
                Qt::QueuedConnection);
        }).detach();
        // The time limit is per item: it is renewed while the worker makes progress.
        const Completion finished = scan->finished;
        int lastSeen = 0;
        for (;;) {
            try {
                auto wait = async::withTimeout(finished.wait(), kItemTimeoutMs);
                co_await wait;
                break;
            } catch (const async::TimeoutError&) {
                const int seen = scan->seen.load();
                if (seen == lastSeen)
                    throw;
                lastSeen = seen;
            }
        }
        if (!alive)  // the publication ended meanwhile
            throw std::runtime_error(kFolderUnavailable);
        if (!scan->error.empty())
            throw std::runtime_error(scan->error);
        std::vector<Entry> listing;
        listing.reserve(scan->items.size());
        for (ScanItem& item : scan->items) {
            Entry e;
            e.id = _idPrefix + "-" + std::to_string(++_lastId);
            e.path = joinPath(folder, item.name);
            e.name = std::move(item.name);
            e.folder = item.folder;
            e.size = item.size;
            listing.push_back(std::move(e));
        }
        std::stable_sort(listing.begin(), listing.end(), [](const Entry& a, const Entry& b) {
            if (a.folder != b.folder)
                return a.folder;
            return QString::fromStdString(a.name).toLower() <
                   QString::fromStdString(b.name).toLower();
        });
        remember(token, std::move(listing));
    } else {
        touch(token);
    }

    const std::vector<Entry>& listing = _listings.at(token);
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    const std::size_t from = std::size_t(page) * kPageSize;
    for (std::size_t i = from; i < listing.size() && i < from + kPageSize; ++i) {
        const Entry& e = listing[i];
        entries.push_back({{"id", e.id}, {"name", e.name}, {"folder", e.folder}, {"size", e.size}});
    }
    nlohmann::ordered_json result = nlohmann::ordered_json::object();
    result["entries"] = std::move(entries);
    result["more"] = from + kPageSize < listing.size();
    co_return result;
}

OutgoingFile SharedFolder::read(const std::string& token) {
    auto it = _entries.find(token);
    if (it == _entries.end() || it->second.folder)
        throw std::runtime_error(kFileUnavailable);
    const Entry entry = it->second;
    struct stat st {};
    openChecked(entry.path, false, &st);
    const FileStamp stamp = stampOf(st);
    if (stamp.size > kMaxFileBytes)
        throw std::runtime_error(kFileTooLarge);
    OutgoingFile file;
    file.name = entry.name;
    file.size = stamp.size;
    const std::string path = entry.path;
    file.open = [path, stamp]() -> std::unique_ptr<ChunkStream> {
        return std::make_unique<SharedFileStream>(path, stamp);
    };
    return file;
}

}  // namespace zorv
