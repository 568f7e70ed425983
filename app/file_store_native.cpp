/*
 * Receives files to disk or memory, turns received names into usable file names, and serves copied
 * files as chunk streams. On disk, open() creates a part file, write() appends to it and commit()
 * hands it to a callback that can move it into place; discard() or the destructor deletes one that
 * was not committed. Two records support this: an in-process set of claimed final paths, and a
 * list on disk of part files, from which removeLeftovers() cleans up in a later run. Outgoing
 * streams compare the file with the size and time noted at copying before they read.
 */
#include "app/file_store_native.h"

#include "app/async.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <system_error>
#include <utility>

#ifdef __linux__
#include <fcntl.h>
#endif

#include "common/utf16.h"

namespace zorv {

namespace fs = std::filesystem;

namespace {

// The char8_t string makes the path constructor read the bytes as UTF-8. On Windows a plain
// std::string would be read in the active code page.
fs::path toPath(const std::string& utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

// Final paths that a store of this process is receiving into.
std::set<std::string>& claimedPaths() {
    // Shared by every store in the process and not locked, so stores must be opened, ended and
    // destroyed on one thread.
    static std::set<std::string> paths;
    return paths;
}

// The error_code overload reports a missing or locked file without throwing, which matters because
// the destructor calls this.
void removeQuietly(const std::string& path) {
    std::error_code ignored;
    fs::remove(toPath(path), ignored);
}

// The part files this app made and has not yet moved into place or deleted, one path a line:
// what a run that was killed leaves is known to the next one, which removes it. Only files on
// this list are ever removed, never one the app did not make.
QString partListPath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           QStringLiteral("/zorv-remote/part-files");
}

std::vector<std::string> readPartList() {
    std::vector<std::string> out;
    QFile file(partListPath());
    if (!file.open(QIODevice::ReadOnly))
        return out;
    // Each path is written with a newline after it, so splitting "a\nb\n" gives "a", "b" and an
    // empty piece, which is dropped. A missing or unreadable list counts as empty.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (!line.isEmpty())
            out.push_back(line.toStdString());
    return out;
}

void writePartList(const std::vector<std::string>& paths) {
    QFile file(partListPath());
    // An empty list is stored as no file at all.
    if (paths.empty()) {
        file.remove();
        return;
    }
    // QFile does not create missing folders, so the first write on a new profile needs this. If
    // the list still cannot be opened, receiving goes on without it.
    QDir().mkpath(QFileInfo(file).absolutePath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return;
    for (const std::string& path : paths)
        file.write(QByteArray::fromStdString(path) + '\n');
}

void listPart(const std::string& path) {
    auto paths = readPartList();
    if (std::find(paths.begin(), paths.end(), path) == paths.end())
        paths.push_back(path);
    writePartList(paths);
}

void unlistPart(const std::string& path) {
    auto paths = readPartList();
    const auto before = paths.size();
    paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
    // Rewrites the file only if the path was on the list.
    if (paths.size() != before)
        writePartList(paths);
}

}  // namespace

// Treats every listed file as abandoned, so it must run before this process starts receiving; a
// part file still in use is on the list too. Returns how many files were deleted.
int DiskIncoming::removeLeftovers() {
    int removed = 0;
    for (const std::string& path : readPartList()) {
        std::error_code error;
        // The length test comes first because the subtraction after it would wrap for a path
        // shorter than the suffix. symlink_status() looks at the entry itself, so a symbolic link
        // is not a regular file here and is left alone.
        const fs::path part = toPath(path);
        // A line that names no part file (the list was edited) removes nothing.
        if (path.size() <= std::char_traits<char>::length(kPartFileSuffix) ||
            path.compare(path.size() - std::char_traits<char>::length(kPartFileSuffix),
                         std::string::npos, kPartFileSuffix) != 0 ||
            !fs::is_regular_file(fs::symlink_status(part, error)))
            continue;
        if (fs::remove(part, error))
            ++removed;
    }
    // Clears the list even where a deletion failed, so each path gets one attempt.
    writePartList({});
    return removed;
}

// ---- DiskIncoming ----

struct DiskIncoming::Handle {
    QFile file;
};

// Creates the part file, lists it, then gives it its full size. A final path that another store
// has claimed is refused; this store's own claim is made in the constructor, once everything here
// has succeeded.
std::shared_ptr<DiskIncoming> DiskIncoming::open(std::string partPath, std::int64_t size,
                                                 OnCommit onCommit,
                                                 std::optional<std::string> finalPath) {
    if (size < 0 || partPath.empty() || (finalPath && claimedPaths().count(*finalPath) > 0))
        throw std::runtime_error(kCannotSaveHere);
    auto handle = std::make_unique<Handle>();
    handle->file.setFileName(QString::fromStdString(partPath));
    // NewOnly: the part file is created here or not at all, so it is never another receive's
    // part file or a file of the user's that happens to carry the name.
    if (!handle->file.open(QIODevice::WriteOnly | QIODevice::NewOnly | QIODevice::Unbuffered))
        throw std::runtime_error(kCannotSaveHere);
    // Comes right after creation. Listing earlier could name a file the app did not make, and
    // listing after the sizing would lose track of the part file if the process died meanwhile.
    listPart(partPath);
    bool sized = true;
    if (size > 0) {
#ifdef __linux__
        // Reserves the blocks, so a full disk shows now rather than gigabytes later.
        const int rc = posix_fallocate(handle->file.handle(), 0, off_t(size));
        // These codes can mean that the file system cannot reserve blocks, so only the length is
        // set. Others, such as ENOSPC on a full disk, make open() fail.
        if (rc == EOPNOTSUPP || rc == EINVAL)
            sized = handle->file.resize(size);
        else
            sized = rc == 0;
#else
        sized = handle->file.resize(size);
#endif
        // The first write has to land at byte 0, whatever sizing did to the position.
        sized = sized && handle->file.seek(0);
    }
    if (!sized) {
        // Closed before removal because Windows does not delete a file that QFile holds open.
        handle->file.close();
        removeQuietly(partPath);
        unlistPart(partPath);
        throw std::runtime_error(kCannotSaveHere);
    }
    return std::shared_ptr<DiskIncoming>(new DiskIncoming(std::move(partPath), std::move(onCommit),
                                                          std::move(handle), std::move(finalPath)));
}

std::shared_ptr<DiskIncoming> DiskIncoming::openFor(std::string finalPath, std::int64_t size) {
    std::string partPath = finalPath + kPartFileSuffix;
    // Captures its own copy of the final path, so moving finalPath into open() below does not
    // affect it.
    OnCommit onCommit = [finalPath](const std::string& part) -> std::optional<std::string> {
        return placeOnDisk(part, finalPath);
    };
    return open(std::move(partPath), size, std::move(onCommit), std::move(finalPath));
}

DiskIncoming::DiskIncoming(std::string partPath, OnCommit onCommit, std::unique_ptr<Handle> handle,
                           std::optional<std::string> finalPath)
    : _partPath(std::move(partPath)), _onCommit(std::move(onCommit)), _handle(std::move(handle)) {
    if (finalPath) {
        // Inserted before the move on the next line empties the parameter. A store opened without
        // a final path claims nothing.
        claimedPaths().insert(*finalPath);
        _claimed = std::move(finalPath);
    }
}

DiskIncoming::~DiskIncoming() {
    // A store dropped without commit or discard leaves no part file behind.
    if (!_ended) {
        closeHandle();
        removeQuietly(_partPath);
        unlistPart(_partPath);
    }
    release();
}

// True from opening until the store is committed, discarded or destroyed.
bool DiskIncoming::inUse(const std::string& finalPath) {
    return claimedPaths().count(finalPath) > 0;
}

void DiskIncoming::closeHandle() {
    if (_closed)
        return;
    _closed = true;
    _handle->file.close();
}

void DiskIncoming::release() {
    // Empties _claimed as it erases, so a repeated call does nothing and cannot drop a claim that
    // another store has since made on the same path.
    if (_claimed)
        claimedPaths().erase(*std::exchange(_claimed, std::nullopt));
}

// Every operation runs to its end before it returns, so the store's operations never overlap
// and keep their order without a queue of their own.
QCoro::Task<void> DiskIncoming::write(QByteArray bytes) {
    // Bytes that arrive after the store was closed are dropped without an error.
    if (_closed)
        co_return;
    // A short write counts as a failure. The part file stays until discard() or the destructor
    // removes it.
    if (_handle->file.write(bytes) != bytes.size())
        throw std::runtime_error(_handle->file.errorString().toStdString());
}

// Flushes and closes before the callback runs, because an open file may refuse to be renamed. A
// second commit() after success throws, as does one after discard().
QCoro::Task<void> DiskIncoming::commit() {
    if (_ended)
        throw std::runtime_error(kCannotSaveHere);
    const bool flushed = _closed || _handle->file.flush();
    closeHandle();
    if (!flushed)
        throw std::runtime_error(kCannotSaveHere);
    // If the callback throws, _ended is still false, so discard() or the destructor deletes the
    // part file and gives up the claim.
    _savedPath = _onCommit ? _onCommit(_partPath) : std::nullopt;
    _ended = true;
    unlistPart(_partPath);
    release();
    co_return;
}

// After a successful commit() this leaves the saved file alone. Calling it twice is harmless.
QCoro::Task<void> DiskIncoming::discard() {
    closeHandle();
    if (!_ended) {
        _ended = true;
        removeQuietly(_partPath);
        unlistPart(_partPath);
    }
    release();
    co_return;
}

QCoro::Task<bool> DiskIncoming::save() {
    co_return true;
}

// ---- MemoryIncoming ----

QCoro::Task<void> MemoryIncoming::write(QByteArray bytes) {
    _buffer.append(bytes);
    co_return;
}

QCoro::Task<void> MemoryIncoming::commit() {
    // The presence of _bytes marks the commit, even when nothing was received: an empty file still
    // makes save() return true.
    _bytes = std::exchange(_buffer, QByteArray());
    co_return;
}

// Also drops bytes already committed, unlike the disk store, so save() returns false afterwards.
QCoro::Task<void> MemoryIncoming::discard() {
    _buffer.clear();
    _bytes.reset();
    co_return;
}

QCoro::Task<bool> MemoryIncoming::save() {
    co_return _bytes.has_value();
}

// ---- placing and marking ----

std::string placeOnDisk(const std::string& partPath, const std::string& finalPath) {
    // A rename cannot cross file systems. openFor() keeps the part file beside its final path, so
    // both are on the same one. A failure throws and leaves commit() unfinished.
    fs::rename(toPath(partPath), toPath(finalPath));  // replaces a file at the final path
    markFromElsewhere(finalPath);
    return finalPath;
}

void markFromElsewhere(const std::string& finalPath) {
#ifdef _WIN32
    // Writes the NTFS stream in which Windows records a file's origin; zone 3 is the Internet.
    // Where streams are not supported the open fails and the file goes unmarked.
    std::ofstream stream(toPath(finalPath + ":Zone.Identifier"),
                         std::ios::binary | std::ios::trunc);
    if (stream)
        stream << "[ZoneTransfer]\r\nZoneId=3\r\n";
#else
    (void)finalPath;  // no such mark on this platform
#endif
}

// ---- file names ----

namespace {

// These invisible characters change the order in which a name is displayed and can make an
// extension appear to be a different one.
bool isBidiControl(char16_t c) {
    return c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
           (c >= 0x2066 && c <= 0x2069);
}

// White space as regular expressions define it, Unicode spaces included.
bool isSpace(char16_t c) {
    return c == u' ' || (c >= 0x09 && c <= 0x0D) || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Strips both ends but never the middle. With dots set, " .a.txt. " becomes "a.txt", so a leading
// dot is lost too.
std::u16string trimmed(std::u16string s, bool dots) {
    auto strip = [dots](char16_t c) { return isSpace(c) || (dots && c == u'.'); };
    std::size_t begin = 0;
    while (begin < s.size() && strip(s[begin]))
        ++begin;
    std::size_t end = s.size();
    while (end > begin && strip(s[end - 1]))
        --end;
    return s.substr(begin, end - begin);
}

bool isReservedStem(const std::u16string& stem) {
    std::u16string upper;
    for (char16_t c : stem)
        upper.push_back(c >= u'a' && c <= u'z' ? char16_t(c - 32) : c);
    if (upper == u"CON" || upper == u"PRN" || upper == u"AUX" || upper == u"NUL" ||
        upper == u"CONIN$" || upper == u"CONOUT$")
        return true;
    // Exactly one digit may follow, so "COM1" is reserved and "COM10" is not.
    if (upper.size() == 4 && (upper.starts_with(u"COM") || upper.starts_with(u"LPT"))) {
        const char16_t d = upper[3];
        // Windows also reserves the superscript digits one to three.
        return (d >= u'0' && d <= u'9') || d == 0x00B9 || d == 0x00B2 || d == 0x00B3;
    }
    return false;
}

// The first `units` code units, one fewer when that would split a surrogate pair.
std::u16string headOf(const std::u16string& s, std::size_t units) {
    if (units >= s.size())
        return s;
    if (units > 0 && s[units - 1] >= 0xD800 && s[units - 1] <= 0xDBFF)
        --units;
    return s.substr(0, units);
}

}  // namespace

// The order matters: characters are replaced first, then the ends trimmed, then reserved names
// prefixed, and the length cut last because the prefix adds a unit. "a/b:c.txt" becomes
// "a_b_c.txt", and a name with nothing left becomes "file".
std::string sanitizeFileName(const std::string& name) {
    constexpr std::size_t kMaxUnits = 200;
    constexpr std::size_t kMaxExtension = 20;
    std::u16string s;
    for (char16_t c : utf16::fromUtf8(name)) {
        if (isBidiControl(c))
            continue;
        const bool reserved = c == u'/' || c == u'\\' || c == u':' || c == u'*' || c == u'?' ||
                              c == u'"' || c == u'<' || c == u'>' || c == u'|' || c < 0x20 ||
                              c == 0x7F;
        s.push_back(reserved ? u'_' : c);
    }
    s = trimmed(std::move(s), true);
    if (s.empty())
        s = u"file";
    // Windows reserves these names whatever follows the first dot, so "nul.tar.gz" becomes
    // "_nul.tar.gz". The stem is trimmed so that "CON .txt" is caught as well.
    const std::size_t dot = s.find(u'.');
    if (isReservedStem(trimmed(s.substr(0, dot), false)))
        s.insert(s.begin(), u'_');
    if (s.size() > kMaxUnits) {
        std::u16string extension;
        const std::size_t last = s.rfind(u'.');
        // Keeps a short extension through the cut: 250 units ending in ".pdf" become the first 196
        // plus those 4. A last dot with more than 19 units after it is not treated as an
        // extension.
        if (last != std::u16string::npos && last > 0 && s.size() - last <= kMaxExtension)
            extension = s.substr(last);
        s = headOf(s, kMaxUnits - extension.size()) + extension;
        // The cut may leave a dot or a space at the end, which Windows drops silently.
        std::size_t end = s.size();
        while (end > 0 && (s[end - 1] == u'.' || isSpace(s[end - 1])))
            --end;
        s.resize(end);
        if (s.empty())
            s = u"file";
    }
    return utf16::toUtf8(s).value_or("file");
}

// ---- copied files ----

namespace {

constexpr const char* kCopiedFileChanged = "The copied file changed. Copy it again to send it.";

bool acceptablePath(const std::string& path) {
    // System calls end a path at the first NUL, so they would open a different file from the one
    // checked here.
    if (path.find('\0') != std::string::npos)
        return false;
#ifdef _WIN32
    // A drive letter, a colon, a separator, then no further colon: no alternate data
    // streams, device or network paths.
    if (path.size() < 4)
        return false;
    const char d = path[0];
    if (!((d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z')) || path[1] != ':' ||
        (path[2] != '\\' && path[2] != '/'))
        return false;
    return path.find(':', 3) == std::string::npos;
#else
    return path.size() > 1 && path[0] == '/';
#endif
}

struct FileStamp {
    std::int64_t size = -1;
    fs::file_time_type modified{};
};

// Follows symbolic links, so the stamp describes the target. Folders, devices and any failed query
// give no stamp.
std::optional<FileStamp> stampOf(const std::string& path) {
    std::error_code error;
    const fs::path p = toPath(path);
    if (!fs::is_regular_file(fs::status(p, error)) || error)
        return std::nullopt;
    FileStamp stamp;
    stamp.size = std::int64_t(fs::file_size(p, error));
    if (error)
        return std::nullopt;
    stamp.modified = fs::last_write_time(p, error);
    if (error)
        return std::nullopt;
    return stamp;
}

class CopiedFileStream : public ChunkStream {
public:
    CopiedFileStream(std::string path, FileStamp stamp) : _path(std::move(path)), _stamp(stamp) {}

    // Opens the file on the first call and compares it with the stamp just before. A 150000-byte
    // file gives chunks of at most 65536, for instance 65536, 65536 and 18928, then nullopt.
    QCoro::Task<std::optional<QByteArray>> next() override {
        if (!_file.isOpen()) {
            if (_done)
                co_return std::nullopt;
            const auto now = stampOf(_path);
            if (!now || now->size != _stamp.size || now->modified != _stamp.modified)
                throw std::runtime_error(kCopiedFileChanged);
            _file.setFileName(QString::fromStdString(_path));
            if (!_file.open(QIODevice::ReadOnly))
                throw std::runtime_error(kCopiedFileChanged);
        }
        // Counts against the stamped size, so bytes appended after the copy are not sent.
        const std::int64_t left = _stamp.size - _offset;
        if (left <= 0) {
            _file.close();
            _done = true;
            co_return std::nullopt;
        }
        QByteArray chunk = _file.read(std::min<std::int64_t>(left, 65536));
        // Nothing read while bytes are still due means the file shrank or reading failed. Throwing
        // keeps a short file from passing as complete.
        if (chunk.isEmpty())
            throw std::runtime_error(kCopiedFileChanged);
        _offset += chunk.size();
        co_return chunk;
    }
    void cancel() override {
        _file.close();
        // Keeps a later next() from opening the file again, even if none was opened before the
        // cancel.
        _done = true;
    }

private:
    std::string _path;
    FileStamp _stamp;
    QFile _file;
    std::int64_t _offset = 0;
    bool _done = false;
};

}  // namespace

std::optional<OutgoingFile> sourceClipboardFile(const std::string& path, std::int64_t largestSize,
                                                bool temporary) {
    if (!acceptablePath(path))
        return std::nullopt;
    // Takes the stamp that later reads are held to. A file of exactly largestSize is accepted.
    const auto stamp = stampOf(path);
    if (!stamp || stamp->size > largestSize)
        return std::nullopt;
    const std::u8string last8 = toPath(path).filename().u8string();
    const std::string last(last8.begin(), last8.end());
    OutgoingFile file;
    file.name = sanitizeFileName(last);
    file.size = stamp->size;
    const FileStamp copied = *stamp;
    // Each call makes a new stream that starts at the beginning, and all of them compare against
    // the same stamp.
    file.open = [path, copied]() -> std::unique_ptr<ChunkStream> {
        return std::make_unique<CopiedFileStream>(path, copied);
    };
    if (temporary)
        file.onFinished = [path] { discardClipboardFile(path); };
    return file;
}

void discardClipboardFile(const std::string& path) {
    (void)path;  // temporary clipboard copies are not made on these platforms
}

void discardLater(std::shared_ptr<IncomingFile> sink) {
    if (!sink)
        return;
    // The sink is a parameter, not a capture, because a coroutine's parameters live in its frame
    // while captures would vanish with this lambda when the function returns. Nobody awaits the
    // result, so an exception from discard() is swallowed.
    auto run = [](std::shared_ptr<IncomingFile> held) -> QCoro::Task<void> {
        try {
            co_await held->discard();
        } catch (...) {
        }
    };
    async::spawn(run(std::move(sink)), "file sink discard");
}

}  // namespace zorv
