/*
 * Keeps credentials in one JSON file, with targets and secrets in base64. read(), write() and
 * remove() each load the whole file into a map; the latter two change the map and save it whole,
 * so no state but the path lives between calls. load() accepts a missing file as empty but refuses
 * one it cannot fully understand, which stops a change before save() could overwrite it. save()
 * tightens the folder, writes a temporary file and renames it into place.
 */
#include "runner/linux/vault_file_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <QByteArray>
#include <QDir>
#include <QStandardPaths>

#include "common/codec.h"

namespace zorv::runner {

namespace {

constexpr int kFormatVersion = 1;

// Targets and secrets may hold any bytes, which a JSON string cannot carry as they are.
std::string toBase64(const std::string& bytes) {
    return QByteArray(bytes.data(), static_cast<qsizetype>(bytes.size())).toBase64().toStdString();
}

bool fromBase64(const std::string& text, std::string& bytes) {
    // Without the abort option Qt skips invalid characters, and a damaged entry would decode to a
    // wrong secret instead of failing.
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromStdString(text),
        QByteArray::Base64Encoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return false;
    }
    bytes = decoded.decoded.toStdString();
    return true;
}

bool writeAll(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        // write() may take fewer bytes than asked, so each round goes on from the offset reached;
        // a signal before any byte was written only repeats the round.
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// "/a/vault.json" gives "/a"; a bare file name gives ".", the current folder.
std::string folderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The vault's own folder is owner-only; the folders above it are the user's.
bool ensureFolder(const std::string& folder) {
    const QString parent = QString::fromStdString(folderOf(folder));
    if (!QDir().mkpath(parent)) {
        return false;
    }
    // The mode is given at creation, so the folder is not open to others even for a moment. Trying
    // mkdir first and reading EEXIST also avoids a gap between a check and the creation.
    if (::mkdir(folder.c_str(), 0700) == 0) {
        return true;
    }
    if (errno != EEXIST) {
        return false;
    }
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return false;
    }
    // An existing folder with mode 0755 has 0755 & 077 = 055 left over, so it is narrowed to 0700;
    // one that is already private is not touched.
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
        return false;
    }
    return true;
}

}  // namespace

VaultFileStore::VaultFileStore() : _path(defaultPath()) {}

VaultFileStore::VaultFileStore(std::string path) : _path(std::move(path)) {}

std::string VaultFileStore::defaultPath() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty()) {
        return {};  // no home folder: no vault file, every call fails
    }
    return data.toStdString() + "/zorv-remote/vault.json";
}

// True means `entries` holds the whole vault, perhaps an empty one. On false it may be partly
// filled and must not be used or saved.
bool VaultFileStore::load(Entries& entries) const {
    entries.clear();
    if (_path.empty()) {
        return false;
    }
    const int fd = ::open(_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return errno == ENOENT;  // no vault yet is an empty one
    }
    std::string data;
    struct stat st {};
    // A folder can be opened for reading too, so the type is checked on the descriptor before any
    // data is read.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buffer[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            data.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    if (!ok) {
        return false;
    }

    const codec::Value document = codec::Value::parse(data, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        return false;
    }
    const auto version = document.find("version");
    const auto credentials = document.find("credentials");
    // An unknown version counts as a failure, not as an empty vault; otherwise the next write
    // would replace a file in another format.
    if (version == document.end() || !version->is_number_integer() ||
        version->get<std::int64_t>() != kFormatVersion || credentials == document.end() ||
        !credentials->is_object()) {
        return false;
    }
    for (const auto& [encodedTarget, encodedSecret] : credentials->items()) {
        std::string target;
        std::string secret;
        // One bad entry fails the whole load, since skipping it would drop that secret for good at
        // the next save.
        if (!encodedSecret.is_string() || !fromBase64(encodedTarget, target) ||
            !fromBase64(encodedSecret.get<std::string>(), secret)) {
            return false;
        }
        entries[target] = std::move(secret);
    }
    return true;
}

bool VaultFileStore::save(const Entries& entries) const {
    if (_path.empty()) {
        return false;
    }
    const std::string folder = folderOf(_path);
    if (!ensureFolder(folder)) {
        return false;
    }
    codec::Value credentials = codec::Value::object();
    for (const auto& [target, secret] : entries) {
        credentials[toBase64(target)] = toBase64(secret);
    }
    codec::Value document = codec::Value::object();
    document["version"] = kFormatVersion;
    document["credentials"] = std::move(credentials);
    const std::string data = document.dump(1) + "\n";

    // A fresh owner-only file beside the vault, renamed over it once it is on disk, so a crash
    // leaves the old vault or the new one and the secrets are never readable by others.
    std::string temporary = _path + ".XXXXXX";
    // mkostemp() replaces the six X characters in place, so from here `temporary` holds the real
    // name that rename and unlink need.
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // mkostemp honours the umask, which may only have taken bits away; restore exactly
    // owner read and write before any secret is written.
    bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, data) && ::fsync(fd) == 0;
    // close() stands first so that it runs even after a failure, and its own error counts, as it
    // can report a failed write.
    ok = (::close(fd) == 0) && ok;
    if (ok) {
        ok = ::rename(temporary.c_str(), _path.c_str()) == 0;
    }
    // The old vault has not been touched at this point; only the temporary file has to go.
    if (!ok) {
        ::unlink(temporary.c_str());
        return false;
    }
    // Syncing the folder makes the rename itself last through a power loss. A failure here is not
    // reported, because the new vault is already in place.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

// `secret` is changed only when the result is Ok.
CredentialStore::Status VaultFileStore::read(const std::string& target, std::string& secret) {
    Entries entries;
    if (!load(entries)) {
        return Status::Failed;
    }
    const auto it = entries.find(target);
    if (it == entries.end()) {
        return Status::NotFound;
    }
    secret = it->second;
    return Status::Ok;
}

CredentialStore::Status VaultFileStore::write(const std::string& target,
                                              const std::string& secret) {
    Entries entries;
    // On the very first write the file does not exist; load() then succeeds with an empty map and
    // save() creates folder and file.
    if (!load(entries)) {
        return Status::Failed;
    }
    entries[target] = secret;
    return save(entries) ? Status::Ok : Status::Failed;
}

CredentialStore::Status VaultFileStore::remove(const std::string& target) {
    Entries entries;
    if (!load(entries)) {
        return Status::Failed;
    }
    // An unknown target returns before save(), so the file is not rewritten for nothing.
    if (entries.erase(target) == 0) {
        return Status::NotFound;
    }
    return save(entries) ? Status::Ok : Status::Failed;
}

}  // namespace zorv::runner
