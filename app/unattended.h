// The headless host-agent mode of the app: what runs instead of the window when the program is
// started with "--host-agent".
#pragma once

#include <memory>

#include <QCoroTask>

namespace zorv {

class HostAgent;
class HostChannel;

// Asks the program for the host service's configuration and starts the `HostAgent` that serves
// it. Without one (no answer value, an error, no such method), or with one that lacks its
// server, device id or display, it asks the program to exit with "agent.exit". The agent lives
// for the rest of the process, unless `owner` takes it (one whose channel ends sooner, as in a
// test: the owner must go before the channel).
QCoro::Task<void> runHostAgent(HostChannel* channel, std::unique_ptr<HostAgent>* owner = nullptr);

}  // namespace zorv

// ---- anytime access as the viewer reaches it ----

#include <QObject>
#include <QPointer>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "webrtc/peer_connection.h"

namespace zorv {

class Api;
class RemoteSession;
class Workspace;

// The workspace's anytime access as the server lists it: the hosts that can be reached, the
// grants that let members reach them and, for this computer's settings, the members who may be
// granted. Rows stay the server's objects. Nothing is announced after `dispose`, not even by a
// load that was running.
class DeviceAccess : public QObject {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;

    DeviceAccess(Workspace& workspace, bool withMembers, QObject* parent = nullptr);

    const bool withMembers;
    std::vector<Json> hosts;
    std::vector<Json> grants;
    std::vector<Json> members;
    bool loading = true;
    bool loaded = false;
    bool serviceInstallerReady = false;
    std::optional<std::string> error;
    bool disposed = false;

    // Never fails. A background load keeps the last error and does nothing before the first
    // load has ended.
    QCoro::Task<void> load(bool background = false);
    // The signed-in user's grant for the device that has not expired yet.
    std::optional<Json> myGrant(const std::string& deviceId) const;
    std::optional<Json> host(const std::string& deviceId) const;
    std::optional<Json> localHost() const;
    void dispose();

Q_SIGNALS:
    void changed();

private:
    void _notify();
    QPointer<Workspace> _workspace;
};

// Statuses and texts shared by the three requests.
namespace unattended {
inline constexpr std::int64_t kConnectDeadlineMs = 150'000;
inline constexpr std::int64_t kRequestDeadlineMs = 65'000;
// A version-4 UUID from the secure random source, lower-case.
std::string connectAttemptId();
// Ends a session that nobody will show, then disposes of it.
void discardSession(RemoteSession* session);
}  // namespace unattended

// Posts a connect request for the device and polls it until the device's agent accepts it,
// then joins the session. None when `cancelled` (or a change of the Api's server or workspace)
// stopped it; the request is then withdrawn. `onRecovering` runs at most once, the first time
// the connection counts as recovering.
QCoro::Task<RemoteSession*> connectUnattended(Api& api, std::string deviceId,
                                              std::function<bool()> cancelled,
                                              std::function<void()> onRecovering = {},
                                              webrtc::AddressPolicy addresses =
                                                  webrtc::AddressPolicy::AllInterfaces);

struct DevicePreview {
    std::function<QCoro::Task<void>()> revoke;  // withdraws the request; never fails
    RemoteSession* session = nullptr;           // the caller ends and disposes it
};

// A view-only preview of the device. None when stopped (the request is then withdrawn).
QCoro::Task<std::optional<DevicePreview>> requestDevicePreview(
    Api& api, std::string deviceId, std::function<bool()> stopped,
    std::optional<std::string> workspaceId,
    webrtc::AddressPolicy addresses = webrtc::AddressPolicy::AllInterfaces);

// Completes once the device has scheduled its restart.
QCoro::Task<void> requestUnattendedRestart(Api& api, std::string deviceId);

}  // namespace zorv
