// The session-action protocol of one session ("session.action" on the data channel): the action
// epoch that kills everything made before control, the displays, the layout, the connection or
// the clipboard rules changed; the capabilities each side loads from the program and the host
// announces; the focus probe armed by a click or a Tab, and typing bound to the one field it
// found.
//
// One object per session, for either role, created on first use and owned by the session. All
// of it runs on the event loop; every asynchronous step re-checks its epoch and its generation
// after each wait and drops a stale result silently.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include "app/async.h"
#include "app/clock.h"

namespace zorv {

class RemoteSession;
class SessionClipboardActions;

class SessionInteractions {
public:
    using Json = nlohmann::ordered_json;

    static constexpr std::int64_t kCapabilitiesTimeoutMs = 2000;
    static constexpr std::int64_t kRefreshGapMs = 500;
    static constexpr std::int64_t kProbeLimitMs = 450;
    static constexpr std::int64_t kFocusWindowMs = 1200;
    static constexpr std::int64_t kSecondProbeDelayMs = 65;
    static constexpr std::int64_t kTypingReplyMs = 3000;
    static constexpr std::int64_t kTypingWatchMs = 180;
    static constexpr std::size_t kMaxPendingTyping = 48;

    explicit SessionInteractions(RemoteSession& session);
    ~SessionInteractions();
    SessionInteractions(const SessionInteractions&) = delete;
    SessionInteractions& operator=(const SessionInteractions&) = delete;

    // ---- epochs and capabilities ----
    std::optional<std::int64_t> _wireEpoch() const;
    bool _permitted() const;
    // Host: the session capabilities merged into "input.capabilities", in their order.
    Json capabilities() const;
    QCoro::Task<void> loadCapabilities();
    void connection(bool ready);
    void controlChanged(bool on);
    void refreshNativeCapabilities();
    void invalidate(bool announce = true);
    void clipboardChanged();
    QCoro::Task<void> receive(Json message);
    QCoro::Task<void> refresh();
    void peerCapabilities(const Json& message);

    const Json& localCapabilities() const { return _localCaps; }
    const Json& peerCapabilityMap() const { return _peerCaps; }
    bool localFlag(const char* key) const;
    bool peerFlag(const char* key) const;
    std::int64_t epoch() const { return _epoch; }
    std::int64_t selectionGeneration() const { return _selectionGeneration; }
    std::int64_t capabilityLoads() const { return _capsLoads; }
    bool speaksActions() const { return _peerSpeaksActions; }
    void setPeerSpeaksActions(bool value) { _peerSpeaksActions = value; }
    // The clipboard actions that run on these messages; made on first use.
    SessionClipboardActions& clipboardActions();
    const SessionClipboardActions& clipboardActions() const;

    // ---- input bookkeeping, focus and typing ----
    Json outgoingInput(Json input);
    std::int64_t inputStarted(const Json& input);
    void inputFinished(const Json& input, std::int64_t interaction, bool delivered);
    // A focus result {"kind", "interaction", "bounds"?}, or null.
    QCoro::Task<Json> requestFocus();
    QCoro::Task<bool> sendTyping(std::optional<std::string> key, std::optional<std::string> text);
    bool typingFocusConfirmed() const { return _typingField.has_value(); }
    bool typingInterrupted() const { return _typingInterrupted; }
    std::size_t pendingTyping() const { return _typingReplies.size(); }
    bool hostTypingBound() const { return _hostTyping.has_value(); }
    std::optional<std::int64_t> focusInteraction() const { return _focusInteraction; }

    static bool _eligibleInput(const Json& input);
    static bool _pointerMotion(const Json& input);
    static bool _movesTypingTarget(const Json& input);
    static bool _validTyping(const std::optional<std::string>& text,
                             const std::optional<std::string>& key);
    // The bounds of a focus answer when they are a well-formed part of the display, else none.
    static std::optional<Json> validBounds(const Json* bounds);
    // "image/png" and "text/plain", in that order, as far as `value` is a list holding them.
    static Json _formats(const Json& value);

private:
    friend class SessionClipboardActions;
    bool _isHost() const;
    // This side is a host serving an AI agent, which gets none of a person's tools.
    bool _agentHost() const;
    void _send(Json message);
    void _cancelProbe();
    QCoro::Task<void> _load();
    void _clearFocus();
    void _stopHostTyping(bool interrupted = false);
    void _stopViewerTyping(bool interrupted = false);
    void _viewerSelectionMoved();
    void _clearMenuCopy();
    static QCoro::Task<Json> _probeFocus(std::optional<std::int64_t> token,
                                         std::optional<std::string> target);
    QCoro::Task<void> _hostFocus(std::int64_t id, bool typing);
    void _focusResult(const Json& message);
    QCoro::Task<void> _watchHostTyping(std::int64_t interaction, std::int64_t token);
    QCoro::Task<void> _receiveTyping(std::int64_t id, Json message);
    QCoro::Task<void> _typingTimeout(std::int64_t id, std::int64_t field);
    void _notify();

    RemoteSession& _session;
    Json _localCaps = Json::object();
    Json _peerCaps = Json::object();
    std::unique_ptr<async::Shared<void>> _capsLoad;
    std::shared_ptr<async::Completer<Json>> _capsCompleter;
    std::unique_ptr<ClockTimer> _capsTimer;
    std::int64_t _capsLoads = 0;
    bool _connected = false;
    bool _controlOff = false;
    bool _peerSpeaksActions = false;
    std::optional<std::int64_t> _lastRefreshMs;
    std::int64_t _connectionGeneration = 0;
    std::int64_t _epoch = 1;
    std::int64_t _clipboardGeneration = -1;
    std::int64_t _sequence = 0;
    std::int64_t _lastRequestId = 0;
    std::int64_t _interaction = 0;
    std::int64_t _selectionGeneration = 0;
    std::int64_t _lastShareId = 0;
    std::optional<std::int64_t> _focusInteraction;
    bool _leftDown = false;
    bool _tabDown = false;
    std::int64_t _menuCopyUntil = -1;
    std::optional<std::int64_t> _menuClick;
    bool _menuClickDone = false;
    std::optional<std::pair<Json, std::int64_t>> _focusTarget;
    std::optional<std::int64_t> _pasteTarget;
    std::optional<std::pair<std::int64_t, std::int64_t>> _hostTyping;  // (interaction, token)
    std::optional<std::int64_t> _typingField;
    bool _typingInterrupted = false;
    std::int64_t _lastTypingId = 0;
    std::map<std::int64_t, std::shared_ptr<async::Completer<bool>>> _typingReplies;
    std::shared_ptr<async::Completer<Json>> _focusCompleter;
    std::shared_ptr<async::Completer<Json>> _focusProbe;
    std::unique_ptr<ClockTimer> _focusTimer;
    mutable std::unique_ptr<SessionClipboardActions> _clipboard;
    async::Guard _guard;
};

}  // namespace zorv
