// Session files and folders: offers, accepts, receipts and cancels on the "zorv" channel, one
// data channel "zorv-file-<id>" per file, the time-outs of every row, the list of rows the
// screen shows, the routing of every data channel the peer opens, and the host's answers to a
// viewer browsing and downloading from its published folder.
//
// Every byte is checked: the receiver hashes what it wrote and the sender's digest must match
// before the file is moved into place; the sender then needs the receiver's receipt with the
// same digest. Every step re-checks its row by id, so a late result of a stopped row changes
// nothing.
#include <QDebug>

#include <openssl/rand.h>

#include <climits>

#include "app/file_store_native.h"
#include "app/labels.h"
#include "app/l10n/app_localizations.h"
#include "app/remote_session.h"
#include "app/shared_folder_native.h"
#include "common/json.h"
#include "common/utf16.h"
#include "webrtc/data_channel.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// _sendFile puts this prefix before the row id to label a channel, and incomingChannel cuts it off
// again to find the row, so both ends must use the same text.
constexpr const char* kFileLabel = "zorv-file-";
constexpr const char* kClipboardLabel = "zorv-clipboard-";
constexpr const char* kNoFileTools = "File tools are not available on this host.";
constexpr const char* kWaitForChannel = "Wait for the secure channel to connect.";
constexpr const char* kFinishFirst = "Finish or cancel your current transfer first.";
constexpr const char* kFolderUnavailable = "The host folder is unavailable.";
constexpr const char* kSharedItemFailed = "The host could not open the shared item.";
constexpr const char* kFolderShareEnded = "The folder share ended.";
constexpr const char* kFullControlEnded = "Full control ended during the folder listing.";
// Both this limit and kMaxFolderToken are compared with utf16::length, so they count UTF-16 units,
// not bytes of the UTF-8 text.
constexpr int kMaxNameUnits = 240;
constexpr std::size_t kMaxFolderToken = 32;

// Turns 16 random bytes into 32 lowercase hex digits, high half first: the byte 0xAF becomes "af".
// That is the only form isTransferId lets in on the other side.
std::string newTransferId() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw std::runtime_error("The secure random source failed.");
    static const char* digits = "0123456789abcdef";
    std::string id;
    for (unsigned char b : bytes) {
        id.push_back(digits[b >> 4]);
        id.push_back(digits[b & 15]);
    }
    return id;
}

bool isTransferId(const std::string& id) {
    return id.size() == 32 &&
           id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A SHA-256 digest is 32 bytes, hence 64 hex digits. Uppercase is refused because _fileReceipt
// compares digests as plain strings.
bool isDigest(const std::string& digest) {
    return digest.size() == 64 &&
           digest.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// One fixed text, with its Arabic twin, whatever limit is in force.
constexpr char kFilesLimited[] = "Files are limited to 10 GB per transfer.";

}  // namespace

// Shared between requestFolder, which waits on it, and whoever completes it. The result has to be
// filled in before done succeeds, since the waiter reads it as soon as it resumes.
struct RemoteSession::FolderWait {
    Completion done;
    Json result;
};

// Active rows can still time out, be cancelled by the peer or be interrupted. "saving" and "ready
// to save" are left out on purpose: their bytes are already verified, so nothing the peer does may
// throw them away.
bool RemoteSession::activeState(const std::string& state) {
    return state == "offered" || state == "receiving" || state == "sending" ||
           state == "awaiting verification";
}

// ---- rows ----

Transfer* RemoteSession::_transfer(const std::string& id) const {
    for (const auto& row : transfers)
        if (row->id == id)
            return row.get();
    return nullptr;
}

Transfer* RemoteSession::transfer(const std::string& id) const {
    return _transfer(id);
}

// Appends the row, then drops the oldest finished rows until at most kFinishedRowsKept remain. The
// returned reference stays good when the list grows, because the list owns each row through a
// pointer.
Transfer& RemoteSession::_addTransfer(std::unique_ptr<Transfer> row) {
    Transfer& added = *row;
    transfers.push_back(std::move(row));
    // A row still committing its verified file ("saving") is kept as well as unsaved ones.
    auto finished = [](const Transfer& t) {
        return !activeState(t.state) && t.state != "ready to save" && t.state != "saving";
    };
    std::size_t count = 0;
    for (const auto& t : transfers)
        count += finished(*t) ? 1 : 0;
    for (auto it = transfers.begin(); count > kFinishedRowsKept && it != transfers.end();) {
        // The new row is spared even if it counts as finished, since the caller goes on using the
        // reference returned here.
        if (it->get() != &added && finished(**it)) {
            it = transfers.erase(it);
            --count;
        } else {
            ++it;
        }
    }
    return added;
}

// Counts only outgoing rows that are still active. An offer nobody has answered takes up a place
// until it is accepted, cancelled or timed out.
int RemoteSession::availableFileOffers() const {
    int active = 0;
    for (const auto& row : transfers)
        if (!row->incoming && activeState(row->state))
            ++active;
    return kMaxActiveOutgoing - active;
}

bool RemoteSession::_rejectOnPrivilegedHost() const {
    return host && privilegedHost;
}

std::int64_t RemoteSession::_effectiveFileLimit() const {
    return std::min(maxFileBytes, kMaxOfferBytes);
}

// Restarts the row's time-out: storing the new timer replaces the old one, so the time runs from
// the latest call. The callback holds the id and not the row, which may be gone when it fires.
void RemoteSession::_touchTransfer(Transfer& row, int seconds) {
    const std::string id = row.id;
    row.timer = Clock::current().startTimer(std::int64_t(seconds) * 1000, [this, id, seconds] {
        Transfer* current = _transfer(id);
        if (!current)
            return;
        // A reconnect in progress is no lack of progress: wait the whole time again.
        if (reconnectDeadline) {
            _touchTransfer(*current, seconds);
            return;
        }
        if (!activeState(current->state))
            return;
        send(Json{{"type", "file.cancel"}, {"id", id}});
        _stopTransfer(*current, "timed out");
        _notify();
    });
}

// The one way to end a row early: it stops both workers, closes the port and discards the partial
// file. It tells the peer nothing, so callers send file.cancel themselves where one is due.
void RemoteSession::_stopTransfer(Transfer& row, const std::string& state) {
    row.timer.reset();
    // Set before the port is closed: the onClosed handlers act only on "sending" or "receiving",
    // so the final word given here is not overwritten with "interrupted".
    row.state = state;
    if (row.sender)
        row.sender->stop();
    // Dropping the source right after onFinished keeps a second stop of the same row from calling
    // it again.
    if (row.source) {
        if (row.source->onFinished)
            row.source->onFinished();
        row.source.reset();
    }
    if (row.receiver)
        row.receiver->stop();
    if (row.port)
        row.port->close();
    discardLater(row.sink);
}

// Called by both the sender and the receiver as bytes move. Each report restarts the time-out, so
// a slow transfer lives on as long as it keeps moving, while a late report for a stopped row is
// ignored.
void RemoteSession::_progress(const std::string& id, std::int64_t count) {
    Transfer* row = _transfer(id);
    if (!row || !activeState(row->state))
        return;
    row->advance(count);
    _touchTransfer(*row);
    _notify();
}

// ---- offering ----

std::string RemoteSession::offerStream(OutgoingFile file) {
    if (_rejectOnPrivilegedHost())
        throw std::runtime_error(kNoFileTools);
    // The send gate drops every offer of a host whose code is not confirmed: no row for it.
    if (!ready() || preview || (host && verification && !verification->confirmed()))
        throw std::runtime_error(kWaitForChannel);
    const std::int64_t limit = _effectiveFileLimit();
    if (file.size < 0 || file.size > limit)
        throw std::runtime_error(kFilesLimited);
    if (availableFileOffers() <= 0)
        throw std::runtime_error(kFinishFirst);
    auto row = std::make_unique<Transfer>();
    row->id = newTransferId();
    row->name = file.name;
    row->size = file.size;
    row->incoming = false;
    row->state = "offered";
    row->source = std::move(file);
    Transfer& added = _addTransfer(std::move(row));
    const std::string id = added.id;
    _touchTransfer(added, kOfferSeconds);
    send(Json{{"type", "file.offer"}, {"id", id}, {"name", added.name}, {"size", added.size}});
    _notify();
    return id;
}

void RemoteSession::_fileOffered(const Json& message) {
    const auto id = json::string(message, "id");
    const auto name = json::string(message, "name");
    const auto size = json::integer(message, "size");
    int offered = 0;
    for (const auto& row : transfers)
        if (row->incoming && row->state == "offered")
            ++offered;
    // A missing name counts as zero units and so fails the same test as an empty one.
    const std::size_t units = name ? utf16::length(*name) : 0;
    const bool valid = id && isTransferId(*id) && name && units >= 1 &&
                       units <= std::size_t(kMaxNameUnits) && size && *size >= 0 &&
                       *size <= kMaxOfferBytes && !_transfer(*id) &&
                       offered < kMaxOfferedIncoming;
    if (!valid) {
        // Without an id there is no offer to name in an answer, so such a message is dropped
        // silently. An unusable offer that has an id is refused, so the sender need not wait for
        // its time-out.
        if (id)
            send(Json{{"type", "file.cancel"}, {"id", *id}});
        return;
    }
    auto row = std::make_unique<Transfer>();
    row->id = *id;
    row->name = sanitizeFileName(*name);
    row->size = *size;
    row->incoming = true;
    row->state = "offered";
    Transfer& added = _addTransfer(std::move(row));
    // The offer is valid but above this side's own limit. The row stays in the list in a finished
    // state, with no timer, so the person sees what was refused; the reason makes the sender's row
    // read "too large for them".
    if (added.size > _effectiveFileLimit()) {
        added.state = "too large here";
        send(Json{{"type", "file.cancel"}, {"id", added.id}, {"reason", "too_large"}});
        return;
    }
    _touchTransfer(added, kOfferSeconds);
}

// Takes over the sink in every case: it goes to the row when the offer is accepted and is
// discarded otherwise. Accepting only announces readiness; the bytes start when the sender opens
// its channel and incomingChannel calls _receiveFile.
QCoro::Task<void> RemoteSession::acceptFile(std::string id, std::shared_ptr<IncomingFile> sink) {
    if (_rejectOnPrivilegedHost()) {
        if (sink)
            co_await sink->discard();
        throw std::runtime_error(kNoFileTools);
    }
    int receiving = 0;
    for (const auto& row : transfers)
        if (row->incoming && row->state == "receiving")
            ++receiving;
    Transfer* row = _transfer(id);
    if (row && row->incoming && row->state == "offered" && receiving < kMaxReceiving && sink) {
        row->sink = std::move(sink);
        row->state = "receiving";
        // Replaces the offer's time-out with one for progress, which also covers a sender that
        // never opens its channel.
        _touchTransfer(*row);
        send(Json{{"type", "file.accept"}, {"id", id}});
        _notify();
        co_return;
    }
    if (sink)
        co_await sink->discard();
}

void RemoteSession::cancelFile(const std::string& id) {
    Transfer* row = _transfer(id);
    // Finished rows keep their word: a sent or saved file was not cancelled.
    if (!row || !(activeState(row->state) || row->state == "ready to save"))
        return;
    send(Json{{"type", "file.cancel"}, {"id", id}});
    _stopTransfer(*row, "cancelled");
    _notify();
}

QCoro::Task<void> RemoteSession::saveFile(std::string id) {
    Transfer* row = _transfer(id);
    if (!row || row->state != "ready to save" || !row->sink)
        co_return;
    // This copy keeps the sink alive during the wait, even if the row is cancelled or erased
    // meanwhile.
    std::shared_ptr<IncomingFile> sink = row->sink;
    auto alive = guard_.watch();
    const bool saved = co_await sink->save();
    // When the save step returns false the row stays "ready to save", so it can be tried again. If
    // the session is gone, none of its members may be touched.
    if (!alive || !saved)
        co_return;
    row = _transfer(id);
    if (row && row->state == "ready to save" && row->sink == sink) {
        row->state = "saved";
        _notify();
    }
}

// ---- the offering side's rules ----

void RemoteSession::_fileAccepted(const Json& message) {
    const auto id = json::string(message, "id");
    if (!id)
        return;
    Transfer* row = _transfer(*id);
    if (row && !row->incoming && row->state == "offered")
        async::spawn(_sendFile(*id), "file send");
}

void RemoteSession::_fileReceipt(const Json& message) {
    const auto id = json::string(message, "id");
    const auto digest = json::string(message, "sha256");
    if (!id)
        return;
    Transfer* row = _transfer(*id);
    // A receipt counts only after the sender's digest is stored, which happens together with the
    // move to this state. An earlier one is dropped.
    if (!row || row->incoming || row->state != "awaiting verification")
        return;
    // A missing or malformed digest is treated just like a different one: the row fails.
    if (!digest || !isDigest(*digest) || !row->sha256 || *digest != *row->sha256) {
        // The other side holds bytes that are not the ones sent: say so now rather than
        // letting the row run into its time-out.
        send(Json{{"type", "file.cancel"}, {"id", *id}});
        _stopTransfer(*row, "integrity check failed");
        return;
    }
    row->timer.reset();
    row->state = "sent";
    row->source.reset();
    if (row->port)
        row->port->close();
}

// Sends no cancel back, as the peer has already dropped its row. Finished, "saving" and "ready to
// save" rows are not active, so a late cancel leaves them alone.
void RemoteSession::_fileCancelled(const Json& message) {
    const auto id = json::string(message, "id");
    if (!id)
        return;
    Transfer* row = _transfer(*id);
    if (!row || !activeState(row->state))
        return;
    _stopTransfer(*row, json::string(message, "reason") == "too_large" ? "too large for them"
                                                                      : "cancelled");
}

std::shared_ptr<ChannelFilePort> RemoteSession::_openTransferPort(const QString& label) {
    if (!peer)
        throw std::runtime_error(kFileChannelClosed);
    return std::make_shared<ChannelFilePort>(peer->createDataChannel(label, _channelOptions()));
}

// Runs one outgoing file from accept to digest: it opens the channel, streams the source, then
// waits for _fileReceipt to finish the row. It keeps the id, not the row, across the wait.
QCoro::Task<void> RemoteSession::_sendFile(std::string id) {
    Transfer* row = _transfer(id);
    if (!row)
        co_return;
    row->state = "sending";
    _touchTransfer(*row);
    _notify();
    auto alive = guard_.watch();
    try {
        // Stays inside the try block, because it throws when there is no peer and the row must
        // then end as "interrupted".
        auto port = _openTransferPort(QString::fromLatin1(kFileLabel) + QString::fromStdString(id));
        row = _transfer(id);
        if (!row || !row->source || row->state != "sending") {
            port->close();
            co_return;
        }
        row->port = port;
        // Only a close while "sending" is an interruption. In "awaiting verification" a close is
        // expected, since the receiver shuts the channel as soon as it has sent its receipt, and
        // the two may arrive in either order.
        port->onClosed = [this, id] {
            Transfer* current = _transfer(id);
            if (current && current->state == "sending") {
                _stopTransfer(*current, "interrupted");
                _notify();
            }
        };
        row->sender = std::make_unique<FileSender>(
            *row->source, port, [this, id](std::int64_t count) { _progress(id, count); });
        FileSender* sender = row->sender.get();
        const std::string digest = co_await sender->run();
        // Must come before any use of a member: the session may have been destroyed while the
        // sender was running.
        if (!alive)
            co_return;
        row = _transfer(id);
        if (!row || row->state != "sending")
            co_return;
        row->sha256 = digest;
        row->state = "awaiting verification";
        _touchTransfer(*row, kReceiptSeconds);
        // The source is no longer needed once all bytes are out. Releasing it here means a later
        // stop finds none and can't call onFinished twice.
        if (row->source && row->source->onFinished)
            row->source->onFinished();
        row->source.reset();
        _notify();
    } catch (const std::exception& e) {
        if (!alive)
            co_return;
        qWarning().noquote() << "The file transfer stopped:" << e.what();
        row = _transfer(id);
        // If the row was stopped while the sender ran, its state has already changed, so an
        // exception that follows sends no second cancel and keeps the first reason.
        if (row && row->state == "sending") {
            send(Json{{"type", "file.cancel"}, {"id", id}});
            _stopTransfer(*row, "interrupted");
        }
        _notify();
    }
}

// Wires a channel to an accepted row. The normal path is "receiving", then "saving" once the
// digest is verified, then "saved" or "ready to save" once the file is stored. The callbacks hold
// the id, so they can outlive the row.
void RemoteSession::_receiveFile(Transfer& row, std::shared_ptr<FilePort> port) {
    const std::string id = row.id;
    row.port = port;
    FileReceiver::Callbacks callbacks;
    callbacks.onWritten = [this, id](std::int64_t count) { _progress(id, count); };
    callbacks.onVerified = [this, id](const std::string& digest) {
        Transfer* current = _transfer(id);
        if (!current || current->state != "receiving")
            return;
        // From here the wait is for local storage and not for the peer, so no time-out runs any
        // more.
        current->timer.reset();
        current->sha256 = digest;
        // Must precede closing the port below, or the onClosed handler would still see "receiving"
        // and mark a verified file as interrupted.
        current->state = "saving";
        send(Json{{"type", "file.receipt"}, {"id", id}, {"sha256", digest}});
        if (current->port)
            current->port->close();
        _notify();
    };
    callbacks.onStored = [this, id] {
        Transfer* current = _transfer(id);
        if (!current || current->state != "saving")
            return;
        // A sink that needs a separate save step waits for saveFile; for others the file is
        // already in its place.
        current->state =
            current->sink && current->sink->needsSaveStep() ? "ready to save" : "saved";
        _notify();
    };
    callbacks.onFailed = [this, id](const std::string& reason) {
        Transfer* current = _transfer(id);
        if (!current || !(current->state == "receiving" || current->state == "saving"))
            return;
        // In "saving" the receipt has gone out and the sender's part is over, so a storage failure
        // is shown only on this side.
        if (current->state != "saving")
            send(Json{{"type", "file.cancel"}, {"id", id}});
        const bool integrity = reason == "integrity";
        _stopTransfer(*current, integrity ? "integrity check failed" : "could not be saved");
        if (!integrity)
            lastError = kCannotSaveHere;
        _notify();
    };
    row.receiver = std::make_unique<FileReceiver>(row.size, row.sink, port, std::move(callbacks));
    port->onClosed = [this, id] {
        Transfer* current = _transfer(id);
        if (current && current->state == "receiving") {
            _stopTransfer(*current, "interrupted");
            _notify();
        }
    };
    _touchTransfer(row);
}

// ---- channels the peer opens ----

void RemoteSession::incomingChannel(webrtc::DataChannel* channel) {
    if (!channel)
        return;
    const QString label = channel->label();
    if (ended || terminal()) {
        channel->close();
        return;
    }
    if (label == u"zorv") {
        // The host's channel, also its replacement after a rebuild or a control recovery.
        if (!host) {
            _bindData(channel);
            return;
        }
    } else if (label.startsWith(QLatin1String(kClipboardLabel))) {
        if (takeClipboardChannel && takeClipboardChannel(channel))
            return;
    } else if (label.startsWith(QLatin1String(kFileLabel)) && !preview &&
               !_rejectOnPrivilegedHost()) {
        const std::string id = label.mid(int(std::strlen(kFileLabel))).toStdString();
        Transfer* row = _transfer(id);
        // The id must belong to a row accepted here, and the port must still be unset, so a second
        // channel with the same label can't replace the one in use.
        if (row && row->incoming && row->state == "receiving" && !row->port) {
            _receiveFile(*row, std::make_shared<ChannelFilePort>(channel));
            return;
        }
    }
    channel->close();
}

// ---- dispatch ----

bool RemoteSession::_filePacket(const std::string& type, const Json& message) {
    if (type == "file.offer")
        _fileOffered(message);
    else if (type == "file.accept")
        _fileAccepted(message);
    else if (type == "file.receipt")
        _fileReceipt(message);
    else if (type == "file.cancel")
        _fileCancelled(message);
    else if (type == "folder.request" && host)
        async::spawn(_answerFolder(message), "folder answer");
    else if (type == "folder.result" && !host)
        _completeFolder(message);
    else
        return false;
    return true;
}

// ---- published folders ----

QCoro::Task<void> RemoteSession::publishFolder(std::optional<std::string> path) {
    if (!host || privilegedHost)
        throw std::runtime_error(kNoFileTools);
    const int generation = ++folderShareGeneration;
    std::shared_ptr<SharedFolder> next;
    if (path)
        next = SharedFolder::open(*path);  // a failure leaves the previous folder published
    if (ended || terminal() || generation != folderShareGeneration)
        co_return;
    for (const std::string& id : folderDownloads) {
        Transfer* row = _transfer(id);
        if (row && (row->state == "offered" || row->state == "sending" ||
                    row->state == "awaiting verification")) {
            send(Json{{"type", "file.cancel"}, {"id", id}});
            _stopTransfer(*row, "cancelled");
        }
    }
    folderDownloads.clear();
    // Replacing the pointer also ends a listing in progress: _answerFolder compares it with the
    // folder it started on and refuses if they differ.
    sharedFolder = std::move(next);
    _announceFolder();
    _notify();
}

void RemoteSession::_announceFolder() {
    if (host && !privilegedHost)
        send(Json{{"type", "folder.access"}, {"allow", sharedFolder != nullptr}});
}

bool RemoteSession::canBrowseFolders() const {
    return !host && ready() && folderAccess;
}

void RemoteSession::_folderAccess(const Json& message) {
    if (host)
        return;
    // A missing or malformed value counts as no access.
    folderAccess = json::boolean(message, "allow") == true;
    // Fails a waiting request at once by answering it under its own serial, so the viewer need not
    // sit through the time-out.
    if (!folderAccess)
        _completeFolder(Json{{"request", folderRequestSerial}, {"ok", false}});
}

void RemoteSession::_completeFolder(const Json& message) {
    if (!folderRequest_ || !folderRequest_->done.pending())
        return;
    // Drops late answers: if request 4 timed out and request 5 is waiting, a result for 4 doesn't
    // match and can't be taken for 5's.
    if (json::integer(message, "request") != folderRequestSerial)
        return;
    folderRequest_->result = message;
    folderRequest_->done.succeed();
}

// Allows one request at a time and returns the host's whole answer. A refusal, a time-out, lost
// access and the session's teardown all end in the same exception.
QCoro::Task<Json> RemoteSession::requestFolder(std::string token, bool download, int page) {
    if (!canBrowseFolders() || folderRequest_)
        throw std::runtime_error(kFolderUnavailable);
    auto wait = std::make_shared<FolderWait>();
    folderRequest_ = wait;
    const int serial = ++folderRequestSerial;
    send(Json{{"type", "folder.request"},
              {"request", serial},
              {"token", token},
              {"page", page},
              {"download", download}});
    auto alive = guard_.watch();
    bool answered = true;
    try {
        co_await async::withTimeout(wait->done.wait(), kFolderRequestMs);
    } catch (...) {
        answered = false;
    }
    // Frees the place for the next request, but only if it still holds this one.
    if (alive && folderRequest_ == wait)
        folderRequest_.reset();
    // A request that timed out says what the person needs to know, like a refused one.
    if (!answered || json::boolean(wait->result, "ok") != true)
        throw std::runtime_error(kSharedItemFailed);
    co_return wait->result;
}

// Answers one request at a time. Malformed requests, and those arriving while another is being
// answered, get no reply; every other failure sends the refusal with the request's own number.
QCoro::Task<void> RemoteSession::_answerFolder(Json message) {
    if (!host || folderAnswering)
        co_return;
    const auto request = json::integer(message, "request");
    const auto page = json::integer(message, "page");
    const auto token = json::string(message, "token");
    if (!request || !page || !token || utf16::length(*token) > kMaxFolderToken)
        co_return;
    const Json refusal{{"type", "folder.result"}, {"request", *request}, {"ok", false}};
    if (!sharedFolder) {
        send(refusal);
        co_return;
    }
    // An agent may list folders only in full control: a listing that outlives it is not
    // handed over.
    const int revocations = controlRevocations;
    folderAnswering = true;
    std::shared_ptr<SharedFolder> folder = sharedFolder;
    const bool download = json::boolean(message, "download") == true;
    auto alive = guard_.watch();
    try {
        Json listing = Json::object();
        std::optional<OutgoingFile> file;
        // A download ignores the page number. For a listing the range is checked before the cast,
        // so 2147483648 is refused instead of turning into some other int.
        if (download)
            file = folder->read(*token);
        else if (*page < 0 || *page > INT_MAX)
            throw std::runtime_error(kFolderUnavailable);
        else
            listing = co_await folder->list(*token, int(*page));
        if (!alive)
            co_return;
        // The listing may have taken a while, so the connection and the share are checked again
        // before anything is handed over.
        if (!ready() || ended || sharedFolder != folder)
            throw std::runtime_error(kFolderShareEnded);
        if (participant && controlRevocations != revocations)
            throw std::runtime_error(kFullControlEnded);
        // The file travels as an ordinary offer, made before the positive answer. If offerStream
        // throws, because of the size limit or too many active offers, the viewer gets the refusal
        // instead.
        if (file)
            folderDownloads.push_back(offerStream(std::move(*file)));
        Json answer{{"type", "folder.result"}, {"request", *request}, {"ok", true}};
        if (!download) {
            answer["entries"] = listing.contains("entries") ? listing["entries"] : Json::array();
            answer["more"] = json::boolean(listing, "more") == true;
        }
        send(answer);
    } catch (const std::exception&) {
        if (!alive)
            co_return;
        send(refusal);
    }
    // Reached after an answer and after a refusal alike; otherwise no later request would be
    // answered. The early returns above skip it only when the session itself is gone.
    folderAnswering = false;
}

// ---- the end ----

void RemoteSession::_teardownTransfers() {
    for (auto& row : transfers) {
        row->timer.reset();
        if (activeState(row->state))
            _stopTransfer(*row, "interrupted");
        else if (row->port)
            row->port->close();
    }
    // Wakes a waiting requestFolder with a refusal now, without waiting for its time-out.
    if (folderRequest_ && folderRequest_->done.pending()) {
        folderRequest_->result = Json{{"ok", false}};
        folderRequest_->done.succeed();
    }
    sharedFolder.reset();
}

}  // namespace zorv
