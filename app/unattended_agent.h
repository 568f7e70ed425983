// The anytime-access agent of this computer: it asks the server every 10 s whether a person the
// user approved is waiting, and serves the first waiting request: a connect or a preview becomes
// a host-side session sharing the chosen screen, a reboot a restart through the program. Its
// server calls carry no bearer token: each is a proof, a single-use challenge of the server
// signed by this device's key through the host channel ("host.sign").
//
// User mode runs in the window process and keeps its settings in a preference; privileged mode
// runs in host-agent mode for the host service, which begins, renews and ends each session with
// the tickets the server issues.
#pragma once

#include <QCoroTask>
#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace zorv {

class Api;
class ClockTimer;
class HostChannel;
class Preferences;
class RemoteSession;

class UnattendedAgent : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;
    // Screen id → the display identity the program gave for it when the user approved it.
    using DisplayMap = std::map<std::string, std::string>;

    static constexpr std::int64_t kPollPeriodMs = 10'000;
    static constexpr std::int64_t kTicketCheckPeriodMs = 15'000;
    static constexpr std::int64_t kViewerWindowSeconds = 90;

    // `preferences` holds the settings in user mode; without it nothing is read and `configure`
    // cannot store. A privileged agent never uses it.
    UnattendedAgent(std::string deviceId, std::function<bool()> busy,
                    std::function<void(RemoteSession*)> onSession, std::string server,
                    bool privilegedHost = false, Preferences* preferences = nullptr,
                    QObject* parent = nullptr);
    ~UnattendedAgent() override;

    // Loads the settings (privileged: the service display, on, every display approved), then
    // polls every 10 s and once at once. Fails on settings it cannot read; the agent then stays
    // idle.
    QCoro::Task<void> initialize(std::optional<std::string> serviceDisplay = std::nullopt);
    // Stores the settings, then takes them; polls at once when enabled. `lockOnEnd` none keeps
    // the current value; `clipboard` is off when disabled or privileged. Fails with "Zorv could
    // not save the screen setting." and changes nothing when the store refuses the write.
    QCoro::Task<void> configure(bool enabled, std::optional<std::string> display = std::nullopt,
                                std::optional<DisplayMap> approvedDisplays = std::nullopt,
                                std::optional<bool> lockOnEnd = std::nullopt,
                                std::optional<bool> clipboard = std::nullopt);
    // One poll; never fails (the failure's text goes to `lastError`). Does nothing when
    // disposed, disabled or while another poll runs.
    QCoro::Task<void> poll();
    // Stops the timers and closes the agent's server client; a served session goes on (its
    // owner ends it).
    void dispose();

    // The screens the capture component lists, as (id, name) in its order.
    static std::vector<std::pair<std::string, std::string>> enumerateHostDisplays();

    // ---- read by the settings pane and the shell ----
    bool enabled() const { return _enabled; }
    // Host-agent stop: off in memory only, with no preference write and no notification, so a
    // poll in flight takes nothing and a request being served is refused as busy.
    void switchOffForStop() { _enabled = false; }
    const std::optional<std::string>& display() const { return _display; }
    // None: no display was chosen (the primary one is shared). Empty: every display approved.
    const DisplayMap* approved() const { return _approved.get(); }
    bool lockOnEnd() const { return _lockOnEnd; }
    bool clipboard() const { return _clipboard; }
    const std::optional<std::string>& lastError() const { return _lastError; }
    bool polling() const { return _polling; }
    bool renewing() const { return _renewing; }
    bool disposed() const { return _disposed; }
    bool privilegedHost() const { return _privilegedHost; }
    const std::string& deviceId() const { return _deviceId; }
    const std::string& server() const { return _server; }
    // Bumped by every `configure`, also to equal values: a request served under older
    // settings stops being approved.
    std::uint64_t settingsRevision() const { return _settingsRevision; }
    // "unattended." + server + "." + device id; the settings sit under it + ".settings".
    std::string _key() const;

    // The agent's own server client: no bearer token, no workspace, no step-up.
    Api& api() { return *_api; }
    // Where "host.sign", "host.restart" and the host-session calls go; without one, the
    // program's channel (`NativeHost::channel()`).
    void setChannel(HostChannel* channel) { _channel = channel; }

    // ---- proofs ----
    // One proof: the payload's hash, the server's challenge, the signature of its message by
    // the host channel, then the agent call; its reply. Never retried; every failure passes.
    QCoro::Task<Json> proof(std::string purpose, Json payload);
    // {"requestId"} with "preview": true only for a preview, and "challenge" (the host
    // service's session challenge) only for a privileged agent.
    QCoro::Task<Json> _acceptPayload(std::string requestId, bool preview = false);
    // The bytes of the reply's "brokerTicket" (base64url; the standard alphabet and missing
    // padding are taken too); none when it is not a text; throws for text that does not decode.
    static std::optional<std::vector<std::uint8_t>> _ticketBytes(const Json& reply);

    // ---- privileged sessions and the viewer watchdog ----
    // Renews the session's ticket every 15 s check at or after half its lifetime.
    void _keepTicket(RemoteSession* session, std::int64_t ticketSeconds);
    // A fresh session challenge, a "renew" proof, the new ticket to the host service; the
    // monotonic time (ms) the next renewal is due.
    QCoro::Task<std::int64_t> renewTicket(std::string sessionId, std::int64_t ticketSeconds);
    // Ends the session after `seconds` unless a viewer has connected by then.
    void watchViewer(RemoteSession* session, std::int64_t seconds);

Q_SIGNALS:
    void changed();

private:
    HostChannel* channel() const;
    void notify();
    void startPollTimer();
    QCoro::Task<void> pollSteps();
    QCoro::Task<void> serveSession(Json request, bool preview);
    QCoro::Task<void> serveRestart(Json request);
    QCoro::Task<void> requireScreenPermission();
    void armControl(RemoteSession* session);
    void offerDisplaysWhenReady(RemoteSession* session, std::shared_ptr<const DisplayMap> approved,
                                std::function<bool()> policyIsCurrent);
    void readSettings();

    std::string _deviceId;
    std::function<bool()> _busy;
    std::function<void(RemoteSession*)> _onSession;
    std::string _server;
    bool _privilegedHost = false;
    Preferences* _preferences = nullptr;
    std::unique_ptr<Api> _api;
    HostChannel* _channel = nullptr;

    std::unique_ptr<ClockTimer> _pollTimer;
    std::unique_ptr<ClockTimer> _ticketTimer;
    std::unique_ptr<ClockTimer> _viewerTimer;
    bool _renewing = false;
    bool _enabled = false;
    bool _polling = false;
    bool _disposed = false;
    bool _lockOnEnd = true;
    bool _clipboard = false;
    std::optional<std::string> _display;
    std::optional<std::string> _lastError;
    std::shared_ptr<const DisplayMap> _approved;
    std::uint64_t _settingsRevision = 0;
};

}  // namespace zorv
