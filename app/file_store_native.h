// Where received files go and how they get there safely: the part file beside the chosen place,
// moved into place only after the whole file arrived and its digest matched; clipboard items in
// memory; safe file names for every name that comes from the peer or the clipboard; and a copied
// local file as an OutgoingFile that refuses to send a file that changed since it was copied.
#pragma once

#include <QByteArray>
#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/file_transfer.h"

namespace zorv {

// The sink a FileReceiver writes into.
class IncomingFile {
public:
    virtual ~IncomingFile() = default;
    // Completes when the bytes are stored; fails on a storage error.
    virtual QCoro::Task<void> write(QByteArray bytes) = 0;
    // Completes when the file is complete and in its final place.
    virtual QCoro::Task<void> commit() = 0;
    // Drops what was stored.
    virtual QCoro::Task<void> discard() = 0;
    // Whether the user must still save a committed file, and that step.
    virtual bool needsSaveStep() const = 0;
    virtual QCoro::Task<bool> save() = 0;
    virtual std::optional<std::string> savedPath() const = 0;
};

inline constexpr const char* kPartFileSuffix = ".zorvpart";
inline constexpr const char* kCannotSaveHere =
    "This file could not be saved here. Choose another place with enough free space.";

// An IncomingFile written to a part file on disk.
class DiskIncoming : public IncomingFile {
public:
    // Part path to final path (or nothing), run by `commit` after the part file is closed.
    using OnCommit = std::function<std::optional<std::string>(const std::string& partPath)>;

    // Creates the part file (never one that exists already: that would be another transfer's
    // or the user's own file) and reserves `size` bytes. `finalPath`, when given, is held as in
    // use until the store commits or is discarded, so a second receive to the same place is
    // refused. Fails with kCannotSaveHere.
    static std::shared_ptr<DiskIncoming> open(std::string partPath, std::int64_t size,
                                              OnCommit onCommit,
                                              std::optional<std::string> finalPath = {});
    // A store for a file transfer to `finalPath`: the part file is `finalPath` + ".zorvpart",
    // and the commit moves it into place and marks it as coming from another computer.
    static std::shared_ptr<DiskIncoming> openFor(std::string finalPath, std::int64_t size);
    ~DiskIncoming() override;

    QCoro::Task<void> write(QByteArray bytes) override;
    QCoro::Task<void> commit() override;
    QCoro::Task<void> discard() override;
    bool needsSaveStep() const override { return false; }
    QCoro::Task<bool> save() override;
    std::optional<std::string> savedPath() const override { return _savedPath; }
    const std::string& partPath() const { return _partPath; }

    // Whether a store currently holds `finalPath` (this process).
    static bool inUse(const std::string& finalPath);
    // Removes the part files that earlier runs made and left (a run that was killed while
    // receiving); call once at start, before any store opens. Gives how many went.
    static int removeLeftovers();

private:
    struct Handle;
    DiskIncoming(std::string partPath, OnCommit onCommit, std::unique_ptr<Handle> handle,
                 std::optional<std::string> finalPath);
    void closeHandle();
    void release();

    std::string _partPath;
    OnCommit _onCommit;
    std::unique_ptr<Handle> _handle;
    std::optional<std::string> _savedPath;
    std::optional<std::string> _claimed;  // the final path held as in use
    bool _closed = false;
    bool _ended = false;  // committed or discarded: the part file is no longer ours to delete
};

// An IncomingFile kept in memory (clipboard items).
class MemoryIncoming : public IncomingFile {
public:
    QCoro::Task<void> write(QByteArray bytes) override;
    QCoro::Task<void> commit() override;
    QCoro::Task<void> discard() override;
    bool needsSaveStep() const override { return true; }
    QCoro::Task<bool> save() override;
    std::optional<std::string> savedPath() const override { return std::nullopt; }
    // The committed bytes.
    const std::optional<QByteArray>& bytes() const { return _bytes; }

private:
    QByteArray _buffer;
    std::optional<QByteArray> _bytes;
};

// Discards a sink nobody takes, with its part file, without waiting; errors are ignored.
void discardLater(std::shared_ptr<IncomingFile> sink);

// Renames the part file to the final path (replacing what is there), marks it and answers the
// final path. Fails with the file system's error.
std::string placeOnDisk(const std::string& partPath, const std::string& finalPath);

// Marks a file as coming from another computer: the Zone.Identifier stream on Windows,
// nothing elsewhere. Errors are ignored.
void markFromElsewhere(const std::string& finalPath);

// A name that is safe as a Windows file name (and here): no separators, reserved characters,
// controls or bidirectional controls; no leading or trailing dots and spaces; no reserved
// device name; at most 200 UTF-16 units, keeping a short extension.
std::string sanitizeFileName(const std::string& name);

// A file the user copied, as an OutgoingFile of at most `largestSize` bytes; nothing when the
// path is not an acceptable local path to a regular file of that size. Its `open` fails with
// "The copied file changed. Copy it again to send it." when the file's size or modification
// time changed. Paths: a drive path on Windows, an absolute path elsewhere.
std::optional<OutgoingFile> sourceClipboardFile(const std::string& path, std::int64_t largestSize,
                                                bool temporary);
// Releases a temporary clipboard copy; none are made on the platforms here.
void discardClipboardFile(const std::string& path);

}  // namespace zorv
