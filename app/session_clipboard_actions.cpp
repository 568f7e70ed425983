// The frame every clipboard action shares: who may act, the begin and end of an action, the
// item offer and its image channel, the full check of received items, staging and the manual
// apply, and the check that the host's focused element is still the action's target. The four
// flows are in session_clipboard_flows.cpp.
#include "app/session_clipboard_actions.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

#include <algorithm>

#include "app/file_store_native.h"
#include "app/file_transfer.h"
#include "app/remote_session.h"
#include "app/session_clipboard.h"
#include "app/session_interactions.h"
#include "app/session_platform.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// Start of the transfer channel's name; both ends must build the same name, so it is part of the
// protocol.
constexpr char kLabel[] = "zorv-clipboard-";

// Anything but an array contains nothing, so a missing capability list allows no format.
bool contains(const Json& list, const std::string& value) {
    return list.is_array() && std::any_of(list.begin(), list.end(), [&](const Json& entry) {
               return entry.is_string() && entry.get<std::string>() == value;
           });
}

// The caller must make sure that four bytes follow `at`. The bytes 00 00 07 80 give 1920. Widening
// each byte before the shift keeps values from 0x80 up out of the sign bit of an int.
std::uint32_t bigEndian32(std::span<const std::uint8_t> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) |
           (std::uint32_t{bytes[at + 2]} << 8) | std::uint32_t{bytes[at + 3]};
}

// Compares four bytes without a bounds check; the caller has to know that they exist.
bool chunkType(std::span<const std::uint8_t> bytes, std::size_t at, const char* type) {
    return std::equal(type, type + 4, bytes.begin() + std::ptrdiff_t(at));
}

// The formats of `list` that `allowed` holds too, in the order of `list`.
Json intersect(const Json& list, const Json& allowed) {
    Json out = Json::array();
    // For a list of PNG and text and an allowed list of text alone, the result is text alone. An
    // empty result means that the sides share no format.
    for (const Json& format : SessionInteractions::_formats(list))
        if (contains(allowed, format.get<std::string>()))
            out.push_back(format);
    return out;
}

}  // namespace

// ---- ClipboardAction ----

ClipboardAction::ClipboardAction(std::int64_t id, std::int64_t epoch, std::string kind,
                                 Json formats, std::int64_t generation,
                                 std::optional<std::int64_t> focusInteraction,
                                 std::optional<std::string> shareFrom, bool sendingShare)
    : id(id),
      epoch(epoch),
      generation(generation),
      focusInteraction(focusInteraction),
      kind(std::move(kind)),
      formats(std::move(formats)),
      shareFrom(std::move(shareFrom)),
      sendingShare(sendingShare) {}

// Covers an action that is dropped without passing through _finish(); after _finish() there is
// little left to release.
ClipboardAction::~ClipboardAction() {
    release();
}

// Epoch 3 and id 7 give "zorv-clipboard-3-7"; a share from "a" with the same id gives
// "zorv-clipboard-share-a-7". The receiving end compares the whole name in acceptsChannel().
std::string ClipboardAction::label() const {
    if (shareFrom)
        return std::string(kLabel) + "share-" + *shareFrom + "-" + std::to_string(id);
    return std::string(kLabel) + std::to_string(epoch) + "-" + std::to_string(id);
}

// Transfers are stopped before their port is closed. A failing close is swallowed because this
// also runs in destructors, where an exception would end the program. The item and target become
// null, which later is_object() checks take as absent.
void ClipboardAction::release() {
    timer.reset();
    if (sender)
        sender->stop();
    if (receiver)
        receiver->stop();
    if (port) {
        try {
            port->close();
        } catch (...) {
        }
    }
    sink.reset();
    item = nullptr;
    target = nullptr;
}

// ---- the engine ----

SessionClipboardActions::SessionClipboardActions(SessionInteractions& interactions,
                                                 RemoteSession& session)
    : _ix(interactions), _session(session) {}

SessionClipboardActions::~SessionClipboardActions() {
    // Revoked before the release, so port and receiver callbacks set off by the closing find the
    // guard dead and do not call back into this object.
    _guard.revoke();
    if (_action)
        _action->release();
}

bool SessionClipboardActions::_isHost() const {
    return _session.host;
}

std::optional<std::int64_t> SessionClipboardActions::_wire() const {
    return _ix._wireEpoch();
}

// ---- permissions ----

bool SessionClipboardActions::_canVerifySelection(const Json& caps) {
    // A missing flag compares unequal to true, so all three must be stated outright.
    for (const char* key : {"clipboardRevision", "clipboardOwner", "clipboardGuardedKeys"})
        if (json::boolean(caps, key) != true)
            return false;
    return true;
}

// Offered by an ordinary host with a clipboard adapter. An unattended session must also have its
// clipboard allowed.
bool SessionClipboardActions::_offersControlClipboard() const {
    const RemoteSession& s = _session;
    return s.host && !_ix._agentHost() && !s.privilegedHost &&
           !(s.unattended && !s.unattendedClipboard) && _ix.localFlag("clipboardAdapter");
}

bool SessionClipboardActions::offersControlPaste() const {
    return _offersControlClipboard() &&
           !SessionInteractions::_formats(_ix._localCaps.value("clipboardWrite", Json())).empty();
}

// Copy needs more than paste: the host must be able to show that the clipboard content came from
// the current selection.
bool SessionClipboardActions::offersControlCopy() const {
    return _offersControlClipboard() && _canVerifySelection(_ix._localCaps) &&
           !SessionInteractions::_formats(_ix._localCaps.value("clipboardRead", Json())).empty();
}

// Reports whether a separate control-clipboard permission exists, and its value if so. The viewer
// takes it from the peer's capabilities; the host uses its own setting, but only while it offers
// the function. When `known` is false, `value` is left as it was and _can() uses the sync rules.
bool SessionClipboardActions::_controlFlag(const std::string& kind, bool& known,
                                           bool& value) const {
    known = false;
    if (!_isHost()) {
        const auto flag = json::boolean(_ix._peerCaps, kind == "copy" ? "controlCopy" : "controlPaste");
        if (flag) {
            known = true;
            value = *flag;
        }
    } else if (kind == "copy" ? offersControlCopy() : offersControlPaste()) {
        known = true;
        value = _session.controlClipboardAllowed;
    }
    return known;
}

bool SessionClipboardActions::_can(const std::string& kind) const {
    if (!_ix._permitted() || !_session._clipboardAllowed() || !_wire() ||
        (kind != "copy" && kind != "paste"))
        return false;
    const bool host = _isHost();
    if (host && !_ix.localFlag("clipboardAdapter"))
        return false;
    // The selection is always on the host, so the host checks its own capabilities and the viewer
    // checks the peer's.
    if (kind == "copy" && !_canVerifySelection(host ? _ix._localCaps : _ix._peerCaps))
        return false;
    // Copy moves data from host to viewer and paste the other way. So copy on the viewer and paste
    // on the host are incoming; the other two cases are outgoing.
    const bool incoming = (kind == "copy") != host;
    const SessionClipboard& sync = _session.clipboardSync();
    bool known = false, allowed = false;
    // Without a control permission, the action needs the same consent as text sync in that
    // direction.
    if (!_controlFlag(kind, known, allowed))
        return incoming ? sync.mayReceive() : sync.maySend();
    if (!allowed)
        return false;
    // With the control-clipboard permission only the directions count, not the automatic sync.
    const bool mine = sync.direction == "both" || sync.direction == (incoming ? "receive" : "send");
    const bool theirs =
        sync.peerDirection == "both" || sync.peerDirection == (incoming ? "send" : "receive");
    return mine && theirs;
}

// Shares do not use the control permission; they depend on the state of the session. A reconnect
// in progress or a display switch blocks them for that time.
bool SessionClipboardActions::_sharedAllowed() const {
    const RemoteSession& s = _session;
    return s.clipboardAvailable() && !(s.host && _ix._agentHost()) && s.approved && s.ready() &&
           !s.ended && !s.disposed && !s.terminal() && !s.reconnectDeadline &&
           !s.displaySwitchPending;
}

bool SessionClipboardActions::_canShare(bool sending) const {
    const SessionClipboard& sync = _session.clipboardSync();
    // The peer's revision is required because _offer() sends it back with a shared item.
    return _sharedAllowed() && sync.peerRevision.has_value() &&
           (sending ? sync.maySendItem() : sync.mayReceiveItem());
}

// Formats that this side can read and the peer said it can write, in the local order.
Json SessionClipboardActions::shareFormats() const {
    Json out = Json::array();
    const auto& peer = _session.clipboardSync().peerItemFormats;
    for (const Json& format :
         SessionInteractions::_formats(_ix._localCaps.value("clipboardRead", Json())))
        if (peer.count(format.get<std::string>()))
            out.push_back(format);
    return out;
}

bool SessionClipboardActions::offersShare() const {
    return _canShare(true) && !shareFormats().empty();
}

bool SessionClipboardActions::canShare() const {
    return !_action && !_applying && offersShare();
}

// Seen from the viewer, the side that canStart() admits: copy writes here what the peer can read,
// and paste reads here what the peer can write. Another kind gives an empty list and so cannot
// start.
Json SessionClipboardActions::_negotiated(const std::string& kind) const {
    if (kind == "copy")
        return intersect(_ix._localCaps.value("clipboardWrite", Json()),
                         _ix._peerCaps.value("clipboardRead", Json()));
    if (kind == "paste")
        return intersect(_ix._localCaps.value("clipboardRead", Json()),
                         _ix._peerCaps.value("clipboardWrite", Json()));
    return Json::array();
}

bool SessionClipboardActions::canStart(const std::string& kind) const {
    return !_isHost() && !_action && !_applying && _can(kind) && !_negotiated(kind).empty();
}

// Asks the permission that fits the item's origin each time, so an item still staged stops being
// available once that permission is withdrawn.
bool SessionClipboardActions::hasReceived() const {
    if (!_staged)
        return false;
    return _staged->second ? _canShare(false) : _can("copy");
}

// ---- the action frame ----

void SessionClipboardActions::_begin(std::shared_ptr<ClipboardAction> action) {
    // A new action makes the waiting item obsolete, except when this side is only sending a share,
    // which brings in nothing to replace it.
    if (!(action->isShare() && action->sendingShare))
        _dropStaged();
    _action = action;
    // Automatic sync rests until _finish() resumes it, so the contents an action puts on the
    // clipboard are not sent as a user's copy.
    _session.clipboardSync().quickExchange(true);
    // The action owns this timer, so a strong pointer in the callback would keep the action alive
    // through itself.
    std::weak_ptr<ClipboardAction> weak = action;
    action->timer = Clock::current().startTimer(kLifeMs, [this, weak] {
        auto running = weak.lock();
        if (!running || _action != running)
            return;
        // The peer is told first, because _finish() releases the action.
        _send(*running, "cancel");
        _finish(running, "cancelled");
    });
    _ix._notify();
}

void SessionClipboardActions::_finish(const std::shared_ptr<ClipboardAction>& action,
                                      const std::string& result, bool notify) {
    // Only the current action can be finished, and only once. Late timers, failures and answers
    // for an older one end here.
    if (!action || _action != action)
        return;
    // The argument is a reference and may be _action itself; without this copy the reset below
    // could destroy the object in use.
    auto keep = action;
    _action.reset();
    // A cancelled action stops the platform's clipboard job in any case. The other two results do
    // so only while the read is unsettled, as after that there is no read to stop.
    if (result == "cancelled" ||
        (!keep->readSettled && (result == "unavailable" || result == "targetChanged")))
        async::spawn(SessionPlatform::cancelClipboardRead(), "clipboard job cancel");
    keep->release();
    // Sync resumes after the release and before anyone hears the result, so the new baseline is
    // what the action left behind. _action is already empty by then, and a listener can start the
    // next action.
    _session.clipboardSync().quickExchange(false);
    keep->result->complete(result);
    emit _session.clipboardActionEnded(keep->reportName(), result);
    if (notify)
        _ix._notify();
}

void SessionClipboardActions::_send(const ClipboardAction& action, const std::string& phase,
                                    Json fields) {
    // The epoch is the action's own, not the current one, so the peer can match a late message to
    // the action it belongs to.
    Json message = Json::object();
    message["type"] = "session.action";
    message["phase"] = phase;
    message["epoch"] = action.epoch;
    message["id"] = action.id;
    if (action.shareFrom)
        message["shareFrom"] = *action.shareFrom;
    // Added last, so a field given here replaces a standard field of the same name.
    for (auto& [key, value] : fields.items())
        message[key] = value;
    _ix._send(std::move(message));
}

void SessionClipboardActions::_answer(const std::shared_ptr<ClipboardAction>& action,
                                      const std::string& result) {
    if (!_active(action))
        return;
    // The result goes to the peer before the local end, and only from an action that is still
    // permitted.
    Json fields = Json::object();
    fields["result"] = result;
    _send(*action, "result", std::move(fields));
    _finish(action, result);
}

// Accepts null, which _active() refuses, so callbacks can pass an expired weak pointer directly.
// The peer sees a cancel while this side reports "unavailable".
void SessionClipboardActions::_transferFailed(const std::shared_ptr<ClipboardAction>& action) {
    if (!_active(action))
        return;
    _send(*action, "cancel");
    _finish(action, "unavailable");
}

// Asked again at every step and after waits: an action counts only while it is current, its epoch
// still holds and its permission stands. One that lost its permission does nothing more until it
// is cancelled or its timer ends it.
bool SessionClipboardActions::_active(const std::shared_ptr<ClipboardAction>& action) const {
    if (!action || _action != action)
        return false;
    if (action->isShare())
        return action->epoch == _ix._epoch && _canShare(action->sendingShare);
    // An empty wire epoch equals no number, so the action is inactive while there is none.
    return _wire() == action->epoch && _can(action->kind);
}

void SessionClipboardActions::invalidate(bool announce) {
    // A staged item goes even if no action is running.
    _dropStaged();
    if (!_action)
        return;
    auto running = _action;
    // A host announces the end only of a share; for copy and paste it ends its side without a
    // message.
    if (announce && _session.ready() && (!_isHost() || running->isShare()))
        _send(*running, "cancel");
    // No change notice is sent from here, so the caller has to give it if one is needed.
    _finish(running, "cancelled", false);
}

void SessionClipboardActions::selectionMoved() {
    if (_isHost() || !_action)
        return;
    auto running = _action;
    // A copy depends on the selection until its end. A paste depends on it only until the item has
    // been offered; from then on the data is on its way and the action continues.
    if (running->kind == "copy" || (running->kind == "paste" && !running->offered)) {
        _send(*running, "cancel");
        _finish(running, "cancelled");
    }
}

void SessionClipboardActions::_cancelRunning(bool send) {
    if (!_action)
        return;
    auto running = _action;
    if (send)
        _send(*running, "cancel");
    _finish(running, "cancelled");
}

// ---- item transfer ----

void SessionClipboardActions::_offer(const std::shared_ptr<ClipboardAction>& action) {
    // An item is offered once, and not before it has been read. It must already hold "format" and
    // the matching "text" or "bytes", since the lookups below do not check for them.
    if (!_active(action) || action->offered || !action->item.is_object())
        return;
    action->offered = true;
    const Json& item = action->item;
    Json fields = Json::object();
    fields["format"] = item["format"];
    // The peer's own last announced revision, returned so that the offer can be tied to the
    // permission it was made under.
    if (action->isShare())
        fields["shareRevision"] = _session.clipboardSync().peerRevision.value_or(0);
    // Text travels inside this message. For an image only the size is sent; the bytes follow in
    // _sendImage() over a separate channel.
    if (item["format"] == SessionPlatform::kTextFormat)
        fields["text"] = item["text"];
    else
        fields["size"] = std::int64_t(item["bytes"].get_binary().size());
    _send(*action, "item", std::move(fields));
}

// Checks the format against those agreed for the action, then the text limits or the image size
// range. An image is thus bounded before any of its bytes are taken.
bool SessionClipboardActions::_validOffer(const ClipboardAction& action, const Json& message) const {
    const auto format = json::string(message, "format");
    if (!format || !contains(action.formats, *format))
        return false;
    if (*format == SessionPlatform::kTextFormat) {
        const auto text = json::string(message, "text");
        return text && SessionClipboard::validText(*text);
    }
    const auto size = json::integer(message, "size");
    return *format == SessionPlatform::kPngFormat && size &&
           *size >= std::int64_t(SessionPlatform::kMinPngBytes) &&
           *size <= std::int64_t(SessionPlatform::kMaxPngBytes);
}

void SessionClipboardActions::_receiveItem(const std::shared_ptr<ClipboardAction>& action,
                                           const Json& message) {
    // A set size or a running transfer means that an offer was already taken, so a second one is
    // ignored.
    if (!_active(action) || action->transferring || action->size)
        return;
    if (!_validOffer(*action, message)) {
        _transferFailed(action);
        return;
    }
    if (json::string(message, "format") == std::string(SessionPlatform::kTextFormat)) {
        // Text needs no channel and goes straight to processing; the flag keeps out further offers
        // and channels.
        action->transferring = true;
        Json item = Json::object();
        item["format"] = SessionPlatform::kTextFormat;
        item["text"] = message["text"];
        async::spawn(_receivedItem(action, std::move(item)), "clipboard item");
        return;
    }
    // Besides holding the agreed byte count, this opens the way for acceptsChannel(), so it is set
    // before the peer is told to send.
    action->size = *json::integer(message, "size");
    _send(*action, "acceptImage");
}

// The action is held by value, so it and its sender outlive the wait even if _finish() drops the
// current action meanwhile.
QCoro::Task<void> SessionClipboardActions::_sendImage(std::shared_ptr<ClipboardAction> action) {
    if (!_active(action) || !action->item.is_object() || action->transferring)
        co_return;
    auto alive = _guard.watch();
    // Set before the port is opened, so a repeated request cannot start a second transfer.
    action->transferring = true;
    bool failed = false;
    try {
        auto port = _session._openTransferPort(QString::fromStdString(action->label()));
        // The action may have ended while the port was being opened. The port is not yet attached
        // to it, so release() could not close it and that is done here.
        if (!_active(action)) {
            port->close();
            co_return;
        }
        action->port = port;
        // The bytes are copied for the sender, because release() clears the item while a transfer
        // may still be winding down.
        const auto& bytes = action->item["bytes"].get_binary();
        QByteArray data(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
        action->sender = std::make_unique<FileSender>(OutgoingFile::bytes(std::move(data)), port,
                                                      std::function<void(std::int64_t)>());
        auto run = action->sender->run();
        co_await std::move(run);
    } catch (const std::exception&) {
        failed = true;
    }
    // The guard comes first, since the engine may be gone. For an action already ended,
    // _transferFailed() does nothing.
    if (alive && failed)
        _transferFailed(action);
}

// One channel per action: the name must match exactly, an image offer must have been accepted, and
// no port or transfer may exist yet.
bool SessionClipboardActions::acceptsChannel(const QString& label) const {
    return _action && _active(_action) && label.toStdString() == _action->label() &&
           !_action->port && _action->size && !_action->transferring;
}

void SessionClipboardActions::receiveChannel(const QString& label,
                                             std::shared_ptr<ChannelFilePort> port) {
    if (!port)
        return;
    // A port that is not expected is closed here, as nothing else takes ownership of it.
    if (!acceptsChannel(label)) {
        port->close();
        return;
    }
    auto action = _action;
    action->port = port;
    action->transferring = true;
    action->bytesLeft = *action->size;
    action->sink = std::make_shared<MemoryIncoming>();
    auto alive = _guard.watch();
    // The action owns the receiver and the port, so their callbacks hold it weakly; strong
    // pointers would form a cycle.
    std::weak_ptr<ClipboardAction> weak = action;
    FileReceiver::Callbacks callbacks;
    // Runs once the receiver has stored the image. The bytes are copied out of the sink into an
    // item, which then takes the same path as received text.
    callbacks.onStored = [this, alive, weak] {
        auto running = weak.lock();
        if (!alive || !running || !_active(running) || !running->sink ||
            !running->sink->bytes())
            return;
        const QByteArray& data = *running->sink->bytes();
        Json item = Json::object();
        item["format"] = SessionPlatform::kPngFormat;
        item["bytes"] = Json::binary(std::vector<std::uint8_t>(data.begin(), data.end()));
        async::spawn(_receivedItem(running, std::move(item)), "clipboard image");
    };
    callbacks.onFailed = [this, alive, weak](const std::string&) {
        if (alive)
            _transferFailed(weak.lock());
    };
    action->receiver =
        std::make_unique<FileReceiver>(*action->size, action->sink, port, std::move(callbacks));
    // The receiver took the port's handlers; the slice rule and the text limit wrap them.
    auto binary = port->onBinary;
    port->onBinary = [this, alive, weak, binary](const QByteArray& bytes) {
        auto running = weak.lock();
        if (!alive || !running)
            return;
        // Every message must be a full slice except the last. With 10 bytes left and a slice size
        // of 4, the sizes must be 4, 4 and 2; anything shorter, longer or extra ends the transfer
        // before the receiver sees it.
        const std::int64_t expected = std::min(running->bytesLeft, kSliceBytes);
        if (!_active(running) || running->bytesLeft <= 0 || bytes.size() != expected) {
            ++_refusedSlices;
            _transferFailed(running);
            return;
        }
        // Reduced before the bytes are passed on, so the count is already right if the receiver
        // finishes within this call.
        running->bytesLeft -= bytes.size();
        if (binary)
            binary(bytes);
    };
    auto text = port->onText;
    port->onText = [text](const std::string& message) {
        if (message.size() > kMaxPortText)
            return;  // dropped unseen
        if (text)
            text(message);
    };
    port->onClosed = [this, alive, weak] {
        auto running = weak.lock();
        if (!alive || !running)
            return;
        // A close after the sink has its bytes is the normal end; an earlier one means that the
        // image is incomplete.
        if (!running->sink || !running->sink->bytes())
            _transferFailed(running);
    };
}

// ---- item checks ----

bool SessionClipboardActions::pngChunksValid(std::span<const std::uint8_t> bytes) {
    // Lengths are compared in 64 bits with what remains, so a length near 2^32 cannot wrap
    // the walk past the buffer.
    std::uint64_t at = 8;
    const std::uint64_t total = bytes.size();
    bool idat = false;
    bool iend = false;
    // A chunk takes at least 12 bytes: length, type and checksum, four each. The first comparison
    // keeps the unsigned subtraction from wrapping when the input is shorter than the 8-byte
    // signature.
    while (total >= at && total - at >= 12) {
        const std::uint64_t length = bigEndian32(bytes, std::size_t(at));
        // With 30 bytes left, the data may be at most 18 bytes long.
        if (length > total - at - 12)
            return false;
        const std::size_t type = std::size_t(at + 4);
        // This chunk marks an animated PNG, and only still images are accepted.
        if (chunkType(bytes, type, "acTL"))
            return false;
        if (chunkType(bytes, type, "IDAT"))
            idat = true;
        at += length + 12;
        // `type` still points at the chunk just passed, although `at` has moved on. The end chunk
        // must be empty and stops the walk.
        if (chunkType(bytes, type, "IEND")) {
            if (length != 0)
                return false;
            iend = true;
            break;
        }
    }
    // The image needs data and an end, with nothing after it. A header chunk of 25 bytes, 10 bytes
    // of image data and the end chunk move `at` from 8 to 33, 55 and 67, so the total must be 67.
    // Checksums are not verified here.
    return idat && iend && at == total;
}

// The checks go from cheap to costly: the format, the header, the side lengths and the chunk
// structure come before the full decode, so an oversized or malformed image is refused without
// allocating its pixels.
bool SessionClipboardActions::validItem(const Json& item) {
    const auto format = json::string(item, "format");
    if (format == std::string(SessionPlatform::kTextFormat)) {
        const auto text = json::string(item, "text");
        return text && SessionClipboard::validText(*text);
    }
    if (format != std::string(SessionPlatform::kPngFormat))
        return false;
    const Json* bytes = json::field(item, "bytes");
    if (!bytes || !bytes->is_binary())
        return false;
    const auto& data = bytes->get_binary();
    const std::span<const std::uint8_t> view(data.data(), data.size());
    if (!SessionPlatform::isClipboardPng(view))
        return false;
    // In a PNG the width and height stand at bytes 16 and 20, after the signature and the header
    // chunk's length and type. Reading them needs 24 bytes, so the PNG check has to come first.
    if (bigEndian32(view, 16) > kMaxSide || bigEndian32(view, 20) > kMaxSide)
        return false;
    if (!pngChunksValid(view))
        return false;
    // The largest valid item (16777216 pixels at 16 bits per channel) decodes to exactly the
    // toolkit's default allocation limit; this one decode gets room for it.
    QByteArray encoded(reinterpret_cast<const char*>(data.data()), qsizetype(data.size()));
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "png");
    // The limit is shared by the whole process. It is put back after this decode, so no return may
    // be added between the two calls that set it.
    const int limit = QImageReader::allocationLimit();
    QImageReader::setAllocationLimit(512);
    QImage image;
    // Exactly one image is required; the decode is skipped for any other count.
    const bool single = reader.imageCount() == 1;
    const bool decoded = single && reader.read(&image) && !image.isNull();
    QImageReader::setAllocationLimit(limit);
    return decoded;
}

// Takes the item by value, so the coroutine has its own copy however long the caller's lasts.
QCoro::Task<bool> SessionClipboardActions::_validated(Json item) {
    co_return validItem(item);
}

// ---- staging and the manual apply ----

void SessionClipboardActions::_dropStaged() {
    // The timer goes with the item; left running, it could expire an item staged later.
    _stagedTimer.reset();
    _staged.reset();
}

// Replaces an earlier item and starts the waiting time anew. `shared` records which permission
// hasReceived() must ask.
void SessionClipboardActions::_stageReceived(Json item, bool shared) {
    _staged = std::make_pair(std::move(item), shared);
    _stagedTimer = Clock::current().startTimer(kStagedMs, [this] {
        _staged.reset();
        _stagedTimer.reset();
        _ix._notify();
    });
}

QCoro::Task<std::string> SessionClipboardActions::applyReceived() {
    // A refusal is still reported through the signal, and the staged item stays where it is.
    if (!_staged || !hasReceived() || _action) {
        emit _session.clipboardActionEnded("apply", "unavailable");
        co_return std::string("unavailable");
    }
    // Taken out before the first wait, so a second call during the write finds nothing staged and
    // cannot write it twice.
    auto staged = std::move(*_staged);
    _dropStaged();
    const bool shared = staged.second;
    const std::int64_t epoch = _ix._epoch;
    auto alive = _guard.watch();
    // Keeps canStart() and canShare() false during the write, so no action competes for the
    // clipboard.
    _applying = true;
    _session.clipboardSync().quickExchange(true);
    _ix._notify();
    bool written = false;
    try {
        auto write = SessionPlatform::writeClipboard(SessionPlatform::checkItem(staged.first));
        written = co_await async::withTimeout(std::move(write), kApplyMs);
    } catch (const std::exception&) {
        written = false;
    }
    // The engine is gone, so neither its members nor the session's signal may be used.
    if (!alive)
        co_return std::string("cancelled");
    _applying = false;
    const auto report = [this](const std::string& outcome) {
        emit _session.clipboardActionEnded("apply", outcome);
        return outcome;
    };
    _session.clipboardSync().quickExchange(false);
    std::string outcome = "cancelled";
    // The session or the permission may have changed during the write. If both still hold, a
    // success gives "copied", and a failure stages the item again with a full waiting time and
    // gives "received", so the user can retry. Otherwise the outcome is "cancelled" and the item
    // is not kept.
    if (_ix._epoch == epoch && (shared ? _canShare(false) : _can("copy"))) {
        if (!written)
            _stageReceived(staged.first, shared);
        outcome = written ? "copied" : "received";
    }
    _ix._notify();
    co_return report(outcome);
}

// ---- target checks ----

QCoro::Task<Json> SessionClipboardActions::_metadata() {
    auto read = SessionPlatform::readClipboard(Json::array(), true, 0, true);
    Json meta = co_await std::move(read);
    // Any answer that is not an object becomes an empty one, so callers can look up keys without
    // checking its type.
    co_return meta.is_object() ? meta : Json::object();
}

QCoro::Task<bool> SessionClipboardActions::_sameTarget(std::shared_ptr<ClipboardAction> action) {
    // Copied before the wait, because release() clears the action's target if the action ends
    // meanwhile.
    const auto target = action->target.is_object() ? json::string(action->target, "target")
                                                   : std::nullopt;
    // Without a recorded target there is nothing to compare, and that counts as a different one.
    if (!target)
        co_return false;
    auto alive = _guard.watch();
    auto probe = SessionPlatform::focus();
    Json focus = co_await std::move(probe);
    // The guard is tested first so that no member is read after destruction. Then the action must
    // still be active, the selection unmoved since it began, and the focused element the one
    // recorded; a failed focus query that gives no object counts as a mismatch.
    co_return alive && _active(action) && _ix._selectionGeneration == action->generation &&
        focus.is_object() && json::string(focus, "target") == target;
}

}  // namespace zorv
