// The app's one change-notifying state: the signed-in user, the current and home workspace,
// the rows the server lists, this installation's preferences and the server client.
//
// Every operation that waits on the server takes a scope snapshot (user, workspace, server,
// scope generation) first and drops its result when the snapshot no longer holds after a wait,
// or when the workspace was disposed meanwhile, so a late answer never fills the rows of
// another account or workspace.
#pragma once

#include <QDateTime>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWebSocket>

#include <QCoroTask>

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/api.h"
#include "app/async.h"
#include "app/device_thumbnails.h"
#include "app/vpn_access.h"
#include "app/wake_on_lan_native.h"

namespace zorv {

class ClockTimer;

class HostChannel;
class Preferences;
class RemoteSession;

// The vault behind the host channel ("vault.read", "vault.write", "vault.delete"). Every call
// fails with the channel's HostChannelError, or std::runtime_error when the host lacks the
// method or no channel is given; callers catch both.
class SecureVault {
public:
    explicit SecureVault(HostChannel* channel) : _channel(channel) {}
    // The host channel it speaks over (none in a workspace without a program).
    HostChannel* channel() const { return _channel; }

    // None when no entry exists.
    QCoro::Task<std::optional<std::string>> read(std::string key);
    QCoro::Task<void> write(std::string key, std::string value);
    // Removing a missing entry succeeds.
    QCoro::Task<void> remove(std::string key);

private:
    QCoro::Task<nlohmann::ordered_json> call(std::string method, nlohmann::ordered_json args);
    HostChannel* _channel;
};

struct WorkspaceOptions {
    HostChannel* host = nullptr;      // for the vault; none: the vault fails every call
    QString preferencesPath;          // empty: the platform's standard place
    std::optional<std::string> base;  // the server before any stored one; none: default
    // This computer's adapter address for wake-on-LAN; none: the system's lookup.
    std::shared_ptr<wake::AdapterLookup> adapters;
    // Where relayed wake packets go (the broadcast address and ports 9 and 7 by default).
    wake::WakeTarget wakeTarget;
};

class Workspace : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;
    using Action = std::function<QCoro::Task<void>()>;

    using Options = WorkspaceOptions;

    // Named arguments of `settings`.
    struct SettingsChange {
        std::optional<bool> arabic{};
        std::optional<bool> dark{};
        bool followSystem = false;
        std::optional<std::string> server{};
    };

    // The bound on waiting for the VPN to let go during a switch or a sign-out.
    static constexpr std::int64_t kVpnDisconnectWaitMs = 5'000;
    // Waits before the restore attempts at start-up.
    static constexpr std::array<std::int64_t, 4> kRestoreDelaysMs{0, 1'000, 3'000, 8'000};

    explicit Workspace(Options options = {}, QObject* parent = nullptr);
    ~Workspace() override;

    // ---- fields (read by the screens; written only by the workspace's own operations) ----
    bool tokenNotStored = false;
    Api api;
    std::optional<Json> user;
    std::string workspaceName = "Your workspace";
    std::optional<std::string> workspaceId;
    std::optional<std::string> homeWorkspaceId;
    std::optional<std::string> userId;
    bool switching = false;
    std::vector<Json> devices;
    std::vector<Json> sessions;
    std::vector<Json> members;
    std::vector<Json> events;
    std::vector<Json> connections;
    std::set<std::string> permissions;
    std::optional<std::string> error;
    std::optional<std::string> restoreError;
    bool busy = false;
    bool dark = false;
    bool arabic = false;
    bool initialized = false;
    bool touchpadMode = false;
    std::optional<bool> fillPortrait;
    std::optional<bool> fillLandscape;
    bool autoRemoteKeyboard = true;
    DeviceThumbnails thumbnails;
    bool followSystemTheme = false;
    int shellTab = 0;
    std::optional<std::string> deviceId;
    Json authOptions = Json::object();
    std::optional<Json> pendingAuth;
    std::optional<QDateTime> twoStepDeadline;
    bool twoStepBannerDismissed = false;
    std::int64_t presenceGeneration = 0;
    SecureVault vault;
    bool disposed = false;
    bool signingOut = false;
    std::optional<bool> wakeEnabled;
    std::optional<bool> wakeRelay;
    // Why this device is not enrolled yet (an English message for errorText); enrolment is
    // retried later by itself.
    std::optional<std::string> enrollmentError;
    // The presence socket once it is open, for the current generation only.
    QPointer<QWebSocket> presenceChannel;
    std::unique_ptr<ClockTimer> presencePingTimer;
    std::unique_ptr<ClockTimer> presenceReconnectTimer;
    int presenceAttempts = 0;
    // Monotonic milliseconds (Clock::current()) of the last frame heard on presence.
    std::optional<std::int64_t> lastPresenceMessageAt;

    // Made on first use, with this workspace's `api`.
    VpnAccess& vpn();
    // Opened by `initialize`, or by the first setter that needs it.
    Preferences& preferences();

    // ---- state, start-up and rows ----

    // Runs a user action under the busy flag: false at once while busy; otherwise true on
    // success, false on failure with its text in `error`. Never throws.
    QCoro::Task<bool> run(Action action);
    // Announces a change (after synchronising VPN access); nothing after dispose.
    void notifyListeners();
    // Memoised start-up: every call awaits the same run.
    QCoro::Task<void> initialize();
    // Settles once the start has read the stored sign-in (before any server call), however
    // the read went: from then on the first frame can show the state the person really has.
    QCoro::Task<bool> storedSignInRead() const { return _signInRead.future(); }
    QCoro::Task<void> refresh();
    QCoro::Task<void> refreshDeviceStatuses();
    void dispose();

    bool workspaceAdministrator() const;
    bool canReadTeam() const;
    bool canInviteTeam() const;
    bool canReadAudit() const;
    bool canExportAudit() const;
    bool canReadIdentity() const;
    bool canManageSessions() const;
    bool canOpenTeam() const;

    // ---- switching, settings and profile queries ----

    QCoro::Task<void> switchWorkspace(std::string id);
    QCoro::Task<Json> acceptWorkspaceInvite(std::string code);
    QCoro::Task<std::vector<Json>> loadWorkspaces();
    QCoro::Task<void> updateDevice(std::string deviceId, Json fields);
    std::vector<Json> openViewerSessions() const;
    QCoro::Task<void> endPreviousViewerSession(std::string sessionId);
    QCoro::Task<void> completeOnboarding(std::string deviceName, std::string name,
                                         std::string workspaceName);
    QCoro::Task<void> settings(SettingsChange change);
    QCoro::Task<void> setTouchpadMode(bool value);
    QCoro::Task<void> setSessionFit(bool landscape, bool value);
    QCoro::Task<void> setAutoRemoteKeyboard(bool value);
    QString teamName() const;
    bool needsOnboarding() const;

    // ---- sign-in ----

    // "GET /api/auth/options" into `authOptions`; every failure is ignored.
    QCoro::Task<void> loadAuthOptions();
    QCoro::Task<void> signOut(bool alreadyRevoked = false);
    // Password sign-in, or sign-up when a name is given. Every step that needs another
    // answer leaves its challenge in `pendingAuth` (memory only).
    QCoro::Task<void> signIn(std::string email, std::string password,
                             std::optional<std::string> name = std::nullopt,
                             std::optional<std::string> invitation = std::nullopt);
    QCoro::Task<void> verifyEmail(std::string code);
    QCoro::Task<void> verifyAuthenticator(std::string code);
    QCoro::Task<void> resendCode();
    QCoro::Task<void> forgotPassword(std::string email);
    QCoro::Task<void> resetPassword(std::string code, std::string password);
    // The start answer, once its address is checked to be this server's provider page.
    QCoro::Task<Json> startProvider(std::string provider,
                                    std::optional<Json> browserReturn = std::nullopt,
                                    std::string invitation = {});
    // False while the browser sign-in is pending; true once signed in.
    QCoro::Task<bool> pollProvider(Json start,
                                   std::optional<std::string> browserProof = std::nullopt);
    // Every failure is ignored.
    QCoro::Task<void> cancelProvider(Json start);
    // The one writer of the bearer token into the vault.
    QCoro::Task<void> acceptAuthentication(Json answer);
    void cancelEnrollment();

    // ---- device enrolment, presence and wake-on-LAN ----

    struct WakeResult {
        bool confirmed = false;
        std::optional<std::string> relay;  // the relaying device's name; none when absent
    };

    // Enrols this device in the current workspace when needed (never for viewers), then
    // connects presence and refreshes; part of every restore and switch. A refused enrolment
    // leaves the user signed in without a device id and tries again later.
    QCoro::Task<void> enroll();
    // Closes the presence connection and completes once it is closed.
    QCoro::Task<void> closePresence();
    // Reconnects presence unless it is open and was heard from within 25 s.
    void resumePresence();
    // False (and nothing stored) when turning on without a readable adapter address.
    QCoro::Task<bool> setWakeEnabled(bool on);
    QCoro::Task<void> setWakeRelayEnabled(bool on);
    bool wakeRelayEnabled() const;
    QCoro::Task<WakeResult> wakeDevice(std::string deviceId);
    QString defaultDeviceName() const;
    // "device." + server + "." + user id.
    std::string deviceKey() const;

    // ---- device thumbnails ----

    // The key of the device's stored picture: only for the user's own devices other than this
    // computer, while not a viewer and not switching.
    std::optional<std::string> _thumbnailKey(const std::string& deviceId) const;
    std::optional<DeviceThumbnail> deviceThumbnail(const std::string& deviceId) const;
    // Captures one picture of the device's screen once the session's video shows.
    void watchDeviceThumbnail(const std::string& deviceId, RemoteSession* session);

    // Preference and vault keys of the current server.
    std::string tokenVaultKey() const;
    std::string signedOutKey() const;
    std::string rememberedWorkspaceKey() const;

Q_SIGNALS:
    // Every change of the state; screens update their widgets in place.
    void changed();
    // A "share.ask" or "share.ask.closed" message from presence, whole.
    void shareAsk(const nlohmann::ordered_json& message);

private:
    struct Scope {
        std::optional<std::string> userId;
        std::optional<std::string> workspaceId;
        std::string server;
        std::uint64_t generation = 0;
        bool operator==(const Scope&) const = default;
    };

    Scope _scope() const;
    // The snapshot still holds and the workspace lives.
    bool _inScope(const Scope& scope) const;
    std::optional<std::string> _currentUserId() const;
    std::optional<std::string> _role() const;
    bool _has(const char* permission) const;

    QCoro::Task<void> _initialize();
    QCoro::Task<void> _restore();
    // POSTs to a sign-in endpoint; nothing when the workspace went away, was disposed or changed
    // server while waiting, since the answer then belongs to no one.
    QCoro::Task<std::optional<Json>> _postAuth(std::string path, Json body);
    // Sends `code` with the pending challenge to `path` and takes the answer as a sign-in step.
    QCoro::Task<void> _verifyCode(std::string path, std::string code);
    QCoro::Task<void> _restoreWorkspace();
    void _applyWorkspace(const Json& answer);
    QCoro::Task<void> _loadTwoStepDeadline(Scope scope);
    void _clearSignedIn();
    void _clearRows();
    void _synchronizeVpn();
    QCoro::Task<void> _waitForVpnDisconnect();

    QCoro::Task<std::optional<std::string>> _protectedDeviceEnrollment(std::string key,
                                                                       bool create);
    QCoro::Task<std::optional<std::string>> _loadVpnEnrollment(VpnScope scope);
    void _deferEnrollment(Scope scope, std::string message);
    QCoro::Task<void> _connectPresence();
    void _presenceLost();
    void _schedulePing(std::int64_t generation);
    QCoro::Task<void> _presenceMessage(QString frame, QPointer<QWebSocket> socket);
    QCoro::Task<Json> _wakeReport(std::string deviceId, std::int64_t generation);
    bool _wakeAllowed(const std::string& mac);
    std::optional<std::string> _wakeKey() const;

    QString _preferencesPath;
    std::unique_ptr<Preferences> _preferences;
    std::unique_ptr<VpnAccess> _vpn;
    std::unique_ptr<async::Shared<void>> _initFuture;
    async::Completer<bool> _signInRead;
    std::uint64_t _scopeGeneration = 0;
    std::shared_ptr<wake::AdapterLookup> _adapters;
    wake::WakeTarget _wakeTarget;
    // Enrolment secrets the vault did not take, for this run only (by preference key).
    std::map<std::string, std::string> _heldEnrollments;
    std::unique_ptr<ClockTimer> _enrollRetryTimer;
    std::int64_t _enrollRetryMs = 0;
    QPointer<QWebSocket> _presenceSocket;  // the socket being opened or open
    std::optional<std::int64_t> _presenceOpenedAt;
    std::deque<std::pair<std::int64_t, std::string>> _wakeSends;  // (when, address)
    async::Guard _guard;
};

}  // namespace zorv
