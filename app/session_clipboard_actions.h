// The clipboard actions of a session, on the "session.action" messages of its interactions:
// copy (the viewer takes what is selected on the host), paste (the viewer's item goes into the
// host's focused field), menu copy (a copy the viewer makes through a context menu on the
// remote screen) and shared items (either side hands its clipboard item to the other, which
// keeps it for 25 s until its user applies it).
//
// At most one action runs per side. Text travels inside the messages; a PNG image over an item
// channel of its own ("zorv-clipboard-..."). Every step re-checks, after each wait, that the
// action is still the running one under the same epoch, permissions and selection generation,
// so a click, a key press, a display change or a permission change cancels it. Nothing is ever
// taken from a password field, and no clipboard content is logged.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <QByteArray>
#include <QCoroTask>
#include <QString>
#include <nlohmann/json.hpp>

#include "app/async.h"
#include "app/clock.h"

namespace zorv {

class ChannelFilePort;
class FileReceiver;
class FileSender;
class MemoryIncoming;
class RemoteSession;
class SessionInteractions;

// One clipboard action.
class ClipboardAction {
public:
    using Json = nlohmann::ordered_json;

    ClipboardAction(std::int64_t id, std::int64_t epoch, std::string kind, Json formats,
                    std::int64_t generation, std::optional<std::int64_t> focusInteraction = {},
                    std::optional<std::string> shareFrom = {}, bool sendingShare = false);
    ~ClipboardAction();

    // "zorv-clipboard-{epoch}-{id}", or "zorv-clipboard-share-{host|viewer}-{id}" for shares.
    std::string label() const;
    // Timer, engines and channel stopped, item and target dropped.
    void release();
    bool isShare() const { return kind == "share"; }
    // "copy", "paste", "menuCopy" or "share", as the session reports its end.
    std::string reportName() const { return menuCopy ? std::string("menuCopy") : kind; }

    const std::int64_t id;
    const std::int64_t epoch;
    const std::int64_t generation;
    const std::optional<std::int64_t> focusInteraction;
    const std::string kind;
    const Json formats;
    const std::optional<std::string> shareFrom;
    const bool sendingShare;

    std::shared_ptr<async::Completer<std::string>> result =
        std::make_shared<async::Completer<std::string>>();
    std::unique_ptr<ClockTimer> timer;
    Json target;  // null or {"target", "kind", "app", "bounds"?}
    Json item;    // null or a clipboard item
    bool prepared = false;
    bool offered = false;
    bool transferring = false;
    bool readSettled = false;
    bool verifying = false;
    bool fromSelection = false;
    bool menuCopy = false;
    std::optional<std::int64_t> size;
    std::shared_ptr<ChannelFilePort> port;
    std::unique_ptr<FileSender> sender;
    std::unique_ptr<FileReceiver> receiver;
    std::shared_ptr<MemoryIncoming> sink;
    std::int64_t bytesLeft = 0;  // an image being received
};

class SessionClipboardActions {
public:
    using Json = nlohmann::ordered_json;

    static constexpr std::int64_t kLifeMs = 25000;
    static constexpr std::int64_t kStagedMs = 25000;
    static constexpr std::int64_t kApplyMs = 25000;
    static constexpr std::int64_t kTargetProbeGapMs = 90;
    static constexpr int kCopyProbes = 3;
    static constexpr int kPasteProbes = 7;
    static constexpr int kPasteTries = 7;
    static constexpr int kCopyPolls = 18;
    static constexpr std::int64_t kCopyPollMs = 65;
    static constexpr std::int64_t kMenuWindowMs = 15000;
    static constexpr std::int64_t kMenuClickMs = 3000;
    static constexpr std::int64_t kSliceBytes = 65536;
    static constexpr std::size_t kMaxPortText = 100;
    static constexpr std::uint32_t kMaxSide = 8192;
    static constexpr std::int64_t kMaxFileBytes = 10737418240;

    SessionClipboardActions(SessionInteractions& interactions, RemoteSession& session);
    ~SessionClipboardActions();
    SessionClipboardActions(const SessionClipboardActions&) = delete;
    SessionClipboardActions& operator=(const SessionClipboardActions&) = delete;

    // ---- permissions ----
    bool _can(const std::string& kind) const;
    static bool _canVerifySelection(const Json& caps);
    bool _offersControlClipboard() const;
    bool offersControlPaste() const;
    bool offersControlCopy() const;
    bool _sharedAllowed() const;
    bool _canShare(bool sending) const;
    bool canStart(const std::string& kind) const;
    bool canShare() const;
    bool offersShare() const;
    Json shareFormats() const;
    Json _negotiated(const std::string& kind) const;
    bool hasReceived() const;
    // An action runs or a received item is being applied.
    bool busy() const { return _action != nullptr || _applying; }
    bool running() const { return _action != nullptr; }
    bool applying() const { return _applying; }
    const ClipboardAction* action() const { return _action.get(); }

    // ---- flows ----
    QCoro::Task<std::string> start(std::string kind);
    QCoro::Task<std::string> shareItem();
    QCoro::Task<std::string> applyReceived();

    // ---- from the interactions ----
    // A clipboard phase of "session.action" (the epoch rule was checked, except for shares).
    QCoro::Task<void> receive(Json message);
    // Step 7 and 8 of an invalidation: the staged item goes, a running action ends.
    void invalidate(bool announce);
    // The viewer's selection moved (input that is not a pointer move, guarded typing).
    void selectionMoved();
    Json trackMenuCopy(Json input);
    void clearMenuCopy();
    bool acceptsMenuCopyInput() const;
    QCoro::Task<void> menuCopyDelivered(std::int64_t click, std::int64_t epoch,
                                        std::int64_t generation);

    // ---- item channels ----
    bool acceptsChannel(const QString& label) const;
    void receiveChannel(const QString& label, std::shared_ptr<ChannelFilePort> port);

    // ---- item checks ----
    // Text that passes the sync's check, or a single-frame PNG of at most 8192 by 8192 pixels
    // whose chunks end exactly at IEND; the decode included.
    static bool validItem(const Json& item);
    // The chunk walk alone (lengths compared in 64 bits, no animation, IDAT, IEND of length 0
    // as the last chunk).
    static bool pngChunksValid(std::span<const std::uint8_t> bytes);
    QCoro::Task<bool> _validated(Json item);

    // Received messages of the last image item channel, for tests: slices that broke the rule.
    std::int64_t refusedSlices() const { return _refusedSlices; }

private:
    bool _isHost() const;
    std::optional<std::int64_t> _wire() const;
    bool _controlFlag(const std::string& kind, bool& known, bool& value) const;
    void _begin(std::shared_ptr<ClipboardAction> action);
    void _finish(const std::shared_ptr<ClipboardAction>& action, const std::string& result,
                 bool notify = true);
    void _send(const ClipboardAction& action, const std::string& phase, Json fields = Json::object());
    void _answer(const std::shared_ptr<ClipboardAction>& action, const std::string& result);
    void _transferFailed(const std::shared_ptr<ClipboardAction>& action);
    bool _active(const std::shared_ptr<ClipboardAction>& action) const;
    void _offer(const std::shared_ptr<ClipboardAction>& action);
    void _receiveItem(const std::shared_ptr<ClipboardAction>& action, const Json& message);
    bool _validOffer(const ClipboardAction& action, const Json& message) const;
    QCoro::Task<void> _receivedItem(std::shared_ptr<ClipboardAction> action, Json item);
    QCoro::Task<void> _sendImage(std::shared_ptr<ClipboardAction> action);
    void _stageReceived(Json item, bool shared = false);
    void _dropStaged();
    QCoro::Task<Json> _metadata();
    QCoro::Task<bool> _sameTarget(std::shared_ptr<ClipboardAction> action);
    QCoro::Task<void> _cancelNative();
    void _cancelRunning(bool send);

    // flows
    QCoro::Task<void> _hostRequest(Json message);
    QCoro::Task<void> _prepare(std::shared_ptr<ClipboardAction> action);
    QCoro::Task<void> _copySource(std::shared_ptr<ClipboardAction> action);
    QCoro::Task<void> _confirmCopy(std::shared_ptr<ClipboardAction> action);
    QCoro::Task<void> _applyCopy(std::shared_ptr<ClipboardAction> action);
    QCoro::Task<void> _readForPaste(std::shared_ptr<ClipboardAction> action);
    QCoro::Task<void> _pasteFiles(std::shared_ptr<ClipboardAction> action, Json files);
    QCoro::Task<void> _hostPaste(std::shared_ptr<ClipboardAction> action, Json item);
    QCoro::Task<void> _reportStage(std::shared_ptr<ClipboardAction> action, Json revision);
    QCoro::Task<void> _readSharedItem(std::shared_ptr<ClipboardAction> action);
    void _receiveShared(const Json& message);
    void _viewerItem(const Json& message);
    void _viewerResult(const Json& message);

    SessionInteractions& _ix;
    RemoteSession& _session;
    std::shared_ptr<ClipboardAction> _action;
    std::optional<std::pair<Json, bool>> _staged;  // (item, shared)
    std::unique_ptr<ClockTimer> _stagedTimer;
    bool _applying = false;
    std::int64_t _refusedSlices = 0;
    async::Guard _guard;
};

}  // namespace zorv
