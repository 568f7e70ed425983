// Modifier keys held down on the host for the viewer ("input.hold"): the viewer names the keys
// it wants held under a numbered ticket and renews it every 750 ms; the host presses and
// releases keys to match, lets go by itself 3 s after the last renewal, and refuses stamped
// input that does not belong to the hold in force, so a Ctrl+click never lands as a plain click.
//
// One object per session, both roles; every message carries the interactions' wire epoch and an
// invalidation of the interactions drops the holds on both sides.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <QCoroTask>
#include <nlohmann/json.hpp>

#include "app/async.h"
#include "app/clock.h"

namespace zorv {

class RemoteSession;

class SessionModifierHolds {
public:
    using Json = nlohmann::ordered_json;
    using Keys = std::vector<std::string>;  // in hold-key order, no repeats

    static constexpr std::int64_t kRenewMs = 750;
    static constexpr std::int64_t kReplyWaitMs = 3750;
    static constexpr std::int64_t kDeadlineMs = 3000;

    // Press order; releases go in reverse.
    static const Keys& holdKeys();
    static bool isHoldKey(const std::string& key);

    explicit SessionModifierHolds(RemoteSession& session);
    ~SessionModifierHolds();
    SessionModifierHolds(const SessionModifierHolds&) = delete;
    SessionModifierHolds& operator=(const SessionModifierHolds&) = delete;

    // ---- viewer ----
    bool viewerSupported() const;
    void setPeerSupports(bool value);
    void toggle(const std::string& key);
    bool anyRequested() const { return !_requested.empty(); }
    bool requested(const std::string& key) const;
    const Keys& requestedKeys() const { return _requested; }
    Json bindInput(Json input) const;
    void receiveResult(const Json& message);
    void clearViewer(bool sendRelease = false);

    // ---- host ----
    bool hostSupported() const;
    QCoro::Task<void> receive(Json message);
    // The input to inject (maybe a changed copy), or none to refuse it.
    std::optional<Json> admitInput(const Json& input) const;
    QCoro::Task<void> beforeInput();
    QCoro::Task<void> keyboardKey(Json input, std::string key, bool down);
    void recordInput(const Json& input, std::int64_t generation);
    Json withoutOwned(const Json& keys) const;
    QCoro::Task<void> releaseAll(bool notifyViewer = false);
    void nativeReleased();
    std::int64_t nativeGeneration() const { return _nativeGeneration; }
    std::int64_t activeTicket() const { return _activeTicket; }
    const Keys& held() const { return _held; }

    // ---- both ----
    void invalidate();

private:
    static bool contains(const Keys& keys, const std::string& key);
    static void erase(Keys& keys, const std::string& key);
    static void insertOrdered(Keys& keys, const std::string& key);
    void _sendHold(std::int64_t ticket, const Keys* keys);
    void _startReplyWait();
    void _renew();
    void _reply(std::int64_t ticket, bool held, bool resetInput = false);
    void _retire(std::int64_t ticket, bool notify);
    QCoro::Task<void> _expire(std::int64_t ticket, bool notify);
    void _restartDeadline();
    QCoro::Task<void> _inject(Json packet);
    // Injects one packet and answers whether the desktop took it.
    QCoro::Task<bool> _injected(Json packet);

    RemoteSession& _session;
    Keys _requested;
    Keys _held;
    Keys _owned;
    Keys _keysDown;
    std::vector<std::int64_t> _buttonsDown;
    std::optional<std::pair<double, double>> _lastPointer;
    std::int64_t _tickets = 0;
    std::int64_t _ticket = 0;
    std::int64_t _highestTicket = 0;
    std::int64_t _activeTicket = 0;
    std::int64_t _nativeGeneration = 0;
    std::unique_ptr<ClockTimer> _renewTimer;
    std::unique_ptr<ClockTimer> _replyTimer;
    std::unique_ptr<ClockTimer> _deadlineTimer;
    std::shared_ptr<async::Shared<void>> _expiry;
    bool _peerSupports = false;
    async::Guard _guard;
};

}  // namespace zorv
