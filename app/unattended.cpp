/*
 * Starts the agent that lets this computer be reached unattended, keeps the list of reachable
 * hosts and access grants, and carries out connect, preview and restart requests. Each request is
 * a POST that yields an id, followed by polling that id until its status settles or a monotonic
 * deadline passes. Connect and preview turn an accepted answer into a RemoteSession, and they take
 * the request back when they end without handing one over. The functions are coroutines, so
 * objects and settings may change or vanish at each await; guarded pointers and values copied at
 * the start are checked again afterwards.
 */
#include "app/unattended.h"

#include <QtGlobal>
#include <cstdio>

#include <openssl/rand.h>

#include <array>
#include <stdexcept>

#include "app/api.h"
#include "app/api_exception.h"
#include "app/async.h"
#include "app/clock.h"
#include "app/host_agent.h"
#include "app/host_channel.h"
#include "app/labels.h"
#include "app/native.h"
#include "app/remote_session.h"
#include "app/state.h"
#include "common/json.h"

namespace zorv {

// `channel` and `owner` are used again after awaits, so both must stay valid until the task ends.
// Each failure after the null check asks the other side for "agent.exit", so the process is not
// left running without a working agent.
QCoro::Task<void> runHostAgent(HostChannel* channel, std::unique_ptr<HostAgent>* owner) {
    if (!channel)
        co_return;
    const codec::Reply configuration =
        co_await channel->call("host.serviceConfiguration", codec::Value::object());
    if (!configuration.isSuccess() || !configuration.value.is_object()) {
        co_await channel->call("agent.exit", codec::Value::object());
        co_return;
    }
    NativeHost::setChannel(channel);
    // Lives for the rest of the process: it answers the program's events from now on.
    auto* agent = new HostAgent(channel, configuration.value);
    if (!co_await agent->run()) {
        // A live agent that serves nothing would only wait to be stopped.
        std::fprintf(stderr,
                     "zorv: the host service's configuration lacks its server, device id or "
                     "display\n");
        delete agent;
        co_await channel->call("agent.exit", codec::Value::object());
        co_return;
    }
    // Ownership moves only after run() has succeeded. The failure path above deletes the agent
    // itself, and an earlier handover would delete it twice. Without an owner the agent is not
    // freed here.
    if (owner)
        owner->reset(agent);
}

}  // namespace zorv

// ---- the device access model ----

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// Rows are copied, so they outlive the answer. Elements that are not objects are dropped, and
// without a list the result is empty, so one odd element does not fail the whole load.
std::vector<Json> objectRows(const Json& answer, const char* key) {
    std::vector<Json> rows;
    if (const Json* list = json::array(answer, key))
        for (const Json& row : *list)
            if (row.is_object())
                rows.push_back(row);
    return rows;
}

}  // namespace

DeviceAccess::DeviceAccess(Workspace& workspace, bool withMembers, QObject* parent)
    : QObject(parent), withMembers(withMembers), _workspace(&workspace) {}

void DeviceAccess::_notify() {
    if (!disposed)
        Q_EMIT changed();
}

// A foreground load shows its progress and its error; a background one refreshes quietly and
// reports only its end. Both replace the rows only once an answer has arrived, so old rows stay
// readable meanwhile.
QCoro::Task<void> DeviceAccess::load(bool background) {
    if (disposed || !_workspace)
        co_return;
    // While the first foreground load is still running, a background refresh would only repeat it.
    if (background && loading && !loaded)
        co_return;
    // The model and the workspace may be destroyed during an await. Only these guarded pointers
    // and the copied ids may be used afterwards until the check has passed.
    QPointer<DeviceAccess> self = this;
    QPointer<Workspace> w = _workspace;
    const std::optional<std::string> workspaceId = w->workspaceId;
    const std::optional<std::string> userId = w->userId;
    // An answer that was asked for under another workspace or user must not fill the lists now on
    // show, so both ids are compared with those from the start.
    auto stale = [&] {
        return !self || self->disposed || !w || w->workspaceId != workspaceId ||
               w->userId != userId;
    };
    if (!background) {
        loading = true;
        error.reset();
        _notify();
    }
    try {
        const Json answer = co_await w->api.request("GET", "/api/unattended");
        if (stale()) {
            // Dropped after a switch: the rows stay, but the foreground load is over, so the
            // model must not keep reading "loading" until some later load.
            if (self && !self->disposed && !background) {
                self->loading = false;
                self->_notify();
            }
            co_return;
        }
        // These lists are replaced before the members are requested. If that second call fails in
        // a foreground load, the new hosts and grants stay and `error` is set beside them.
        hosts = objectRows(answer, "hosts");
        grants = objectRows(answer, "grants");
        serviceInstallerReady = json::boolean(answer, "serviceInstallerReady").value_or(false);
        // Members are fetched only in the foreground and only when this device has an id;
        // otherwise the previous list stays as it is.
        if (!background && withMembers && w->deviceId) {
            const Json reply = co_await w->api.request(
                "GET", "/api/unattended/" + Api::pathSegment(*w->deviceId) + "/members");
            if (!self || self->disposed)
                co_return;
            members = objectRows(reply, "members");
        }
        loaded = true;
    } catch (...) {
        if (!self || self->disposed)
            co_return;
        // A failed background refresh leaves `error` untouched, so a passing network fault does
        // not replace rows that are already shown.
        if (!background)
            error = errorText(std::current_exception(), w && w->arabic).toStdString();
    }
    loading = false;
    _notify();
}

// Returns a copy of the first grant for this device and the signed-in user that is still running.
std::optional<Json> DeviceAccess::myGrant(const std::string& deviceId) const {
    if (!_workspace || !_workspace->userId)
        return std::nullopt;
    const std::int64_t now = wallNowMs();
    for (const Json& grant : grants) {
        if (json::string(grant, "device") != deviceId ||
            json::string(grant, "user_id") != _workspace->userId)
            continue;
        // A grant without an integer expiry is not treated as lasting for ever but as no grant.
        const Json* expires = json::field(grant, "expires");
        if (!expires || !expires->is_number_integer())
            continue;
        // The expiry moment itself is already too late: with `now` at 1000, an expiry of 1000 is
        // skipped and 1001 is accepted.
        if (now < expires->get<std::int64_t>())
            return grant;
    }
    return std::nullopt;
}

std::optional<Json> DeviceAccess::host(const std::string& deviceId) const {
    for (const Json& row : hosts)
        if (json::string(row, "device") == deviceId)
            return row;
    return std::nullopt;
}

std::optional<Json> DeviceAccess::localHost() const {
    if (!_workspace || !_workspace->deviceId)
        return std::nullopt;
    return host(*_workspace->deviceId);
}

// Does not delete the object. A load in flight sees the flag after its next await and leaves
// without touching the lists, and listeners are cut off at once.
void DeviceAccess::dispose() {
    disposed = true;
    disconnect(this, &DeviceAccess::changed, nullptr, nullptr);
}

// ---- the three requests ----

namespace unattended {

// Builds a random version 4 UUID. A failing random source throws instead of giving an id that
// could repeat; connectUnattended() calls this before it has sent anything, so nothing needs
// withdrawing then.
std::string connectAttemptId() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1)
        throw std::runtime_error("The secure random source failed.");
    // These two bytes carry the UUID's version and variant. A random 0xFF becomes 0x4F in byte 6
    // and 0xBF in byte 8; the other 122 bits stay random.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static const char* digits = "0123456789abcdef";
    std::string id;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits, 36
        // characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            id += '-';
        id += digits[bytes[i] >> 4];
        id += digits[bytes[i] & 0x0F];
    }
    return id;
}

// Ends a session nobody will use, without making the caller wait. The pointer is a parameter of
// the coroutine, so it lives in the coroutine's own frame after this function returns, and it
// turns null if the session is deleted meanwhile. Null is accepted.
void discardSession(RemoteSession* session) {
    auto run = [](QPointer<RemoteSession> session) -> QCoro::Task<void> {
        if (!session)
            co_return;
        // A failing end() is swallowed so that the disposal below still takes place.
        try {
            co_await session->end();
        } catch (...) {
        }
        if (session) {
            session->dispose();
            session->deleteLater();
        }
    };
    async::spawn(run(session), "unattended discard");
}

}  // namespace unattended

namespace {

constexpr const char* kRecoverFailed = "The connection could not be restored. Try connecting again.";
constexpr const char* kRequestGone = "The unattended request expired or was revoked.";
constexpr const char* kNoAnswer =
    "The host did not answer. Check that Zorv is open on the approved desktop.";

// Faults worth another try in connectUnattended(). Other statuses, such as 403 or 409, end the
// attempt at once.
bool transient(const ApiException& e) {
    return e.status == 0 || e.status == 408 || e.status == 502 || e.status == 503 ||
           e.status == 504;
}

std::string requestPath(const std::string& id) {
    return "/api/unattended/requests/" + Api::pathSegment(id);
}

std::string requestsPath(const std::string& deviceId) {
    return "/api/unattended/" + Api::pathSegment(deviceId) + "/requests";
}

// A reply without a usable id is reported as 502, which transient() accepts, so connecting tries
// again instead of giving up.
std::string requestIdOf(const Json& reply) {
    auto id = json::string(reply, "requestId");
    if (!id || id->empty())
        throw ApiException("The server's answer could not be read.", 502);
    return *id;
}

// Withdraws a request without waiting; its failure is of no interest.
void withdraw(Api& api, std::optional<std::string> workspaceId, std::string id) {
    // The strings are taken by value because the caller's frame may be gone before the DELETE is
    // sent. `api` is only pointed to and must outlive the call.
    auto run = [](Api* api, std::optional<std::string> workspaceId,
                  std::string id) -> QCoro::Task<void> {
        try {
            co_await api->requestInWorkspace(workspaceId, "DELETE", requestPath(id));
        } catch (...) {
        }
    };
    async::spawn(run(&api, std::move(workspaceId), std::move(id)), "unattended withdraw");
}

}  // namespace

// Returns a joined session that the caller takes over, or null when the attempt was stopped; other
// outcomes throw. Temporary faults are retried within the deadline, while a definite answer from
// the server ends the attempt.
QCoro::Task<RemoteSession*> connectUnattended(Api& api, std::string deviceId,
                                              std::function<bool()> cancelled,
                                              std::function<void()> onRecovering,
                                              webrtc::AddressPolicy addresses) {
    // Made once, outside the loop, so a repeated POST carries the same id. It also names the
    // request for withdrawal when no reply with a request id could be read.
    const std::string attemptId = unattended::connectAttemptId();
    const std::optional<std::string> workspaceId = api.workspaceHeader;
    const std::string server = api.baseAddress;
    Api* client = &api;
    // Besides the caller's own wish, a change of server or workspace stops the attempt, since the
    // session would belong to a place the user has left. It is asked again after the awaits for
    // this reason.
    auto stopped = [&] {
        return (cancelled && cancelled()) || client->baseAddress != server ||
               client->workspaceHeader != workspaceId;
    };
    const std::int64_t deadline = monotonicNowMs() + unattended::kConnectDeadlineMs;
    std::optional<std::string> requestId;
    bool mayExist = false;
    bool recovering = false;
    bool recoveringTold = false;
    bool retrySetup = false;
    int failures = 0;
    // Sets the state each time but tells the caller only once, however many faults follow. The
    // state also selects the text of the final error.
    auto markRecovering = [&] {
        recovering = true;
        if (!recoveringTold) {
            recoveringTold = true;
            if (onRecovering)
                onRecovering();
        }
    };
    // After a change of server the id means nothing at the new address, so no DELETE is sent. A
    // change of workspace does not prevent it, because the original workspace id is passed along.
    auto withdrawIfNeeded = [&] {
        if (mayExist && client->baseAddress == server)
            withdraw(*client, workspaceId, requestId.value_or(attemptId));
    };

    try {
        while (!stopped() && monotonicNowMs() < deadline) {
            std::int64_t waitMs = 1000;
            try {
                if (!requestId) {
                    // Set before the POST is awaited: if the reply gets lost, the server may still
                    // have stored the request, and it has to be withdrawn.
                    mayExist = true;
                    Json body = Json::object();
                    body["kind"] = "connect";
                    body["attemptId"] = attemptId;
                    const Json reply = co_await client->requestInWorkspace(
                        workspaceId, "POST", requestsPath(deviceId), std::move(body));
                    requestId = requestIdOf(reply);
                }
                if (stopped())
                    break;
                std::string path = requestPath(*requestId);
                // Once attaching has failed with an ApiException, this and the later polls ask for
                // the setup again.
                if (retrySetup)
                    path += "?retrySetup=true";
                const Json reply =
                    co_await client->requestInWorkspace(workspaceId, "GET", std::move(path));
                if (stopped())
                    break;
                const std::string status = json::string(reply, "status").value_or("");
                if (status == "joining") {
                    markRecovering();
                } else if (status == "accepted") {
                    auto* session = new RemoteSession(*client, false);
                    session->addressPolicy = addresses;
                    // The session can be deleted while it attaches, so from here on it is reached
                    // through the guarded pointer.
                    QPointer<RemoteSession> joined = session;
                    try {
                        co_await session->attachUnattended(reply, true);
                    } catch (const ApiException&) {
                        // The rethrow lands in the handler around this poll: a temporary fault
                        // leads to another poll and a new session object, so the half-attached one
                        // is discarded first.
                        retrySetup = true;
                        unattended::discardSession(joined);
                        throw;
                    } catch (...) {
                        unattended::discardSession(joined);
                        throw;
                    }
                    if (!joined)
                        throw std::runtime_error("The session was closed.");
                    // The caller may have cancelled during the attach. The session is then
                    // dropped, and leaving the loop withdraws the request as well.
                    if (stopped()) {
                        unattended::discardSession(joined);
                        break;
                    }
                    co_return joined.data();
                } else if (status == "connected") {
                    throw ApiException("This device already has an active session.", 409,
                                       "unattended_host_busy");
                } else if (status == "refused") {
                    throw std::runtime_error(
                        "The host service on this computer refused the session.");
                } else if (status != "pending") {
                    throw std::runtime_error(
                        std::string(recovering ? kRecoverFailed : kRequestGone));
                }
                // Reached only with "pending" or "joining", so the backoff starts over after each
                // readable poll.
                failures = 0;
            } catch (const ApiException& e) {
                // The busy code is tested apart from the status, so a busy host ends the attempt
                // even if it is reported with a status that counts as temporary.
                if (!transient(e) || e.code == std::optional<std::string>("unattended_host_busy"))
                    throw;
                if (stopped())
                    break;
                markRecovering();
                // The count stops at 4, so consecutive faults wait 1000, 2000, 4000 and then 8000
                // ms each time.
                failures = std::min(failures + 1, 4);
                waitMs = std::int64_t{1000} << (failures - 1);
            }
            // The wait stands outside the handler because C++ allows no co_await inside a catch
            // block; the handler only picks its length. The deadline is checked after it, so an
            // attempt can run somewhat past its limit.
            co_await async::sleep(waitMs);
        }
    } catch (...) {
        withdrawIfNeeded();
        throw;
    }
    // Reached on a stop or at the deadline, not after success, which returned from inside the loop
    // with its request left in place.
    withdrawIfNeeded();
    if (stopped())
        co_return nullptr;
    throw std::runtime_error(std::string(recovering ? kRecoverFailed : kNoAnswer));
}

// Returns the session together with the call that withdraws its request, or nothing when stopped.
// Unlike connecting, a failed poll is not retried: the first error ends the preview.
QCoro::Task<std::optional<DevicePreview>> requestDevicePreview(
    Api& api, std::string deviceId, std::function<bool()> stopped,
    std::optional<std::string> workspaceId, webrtc::AddressPolicy addresses) {
    Api* client = &api;
    Json body = Json::object();
    body["kind"] = "preview";
    const Json posted = co_await client->requestInWorkspace(workspaceId, "POST",
                                                            requestsPath(deviceId), std::move(body));
    // Errors up to this point leave the function directly, as there is no id yet with which to
    // revoke anything.
    const std::string requestId = requestIdOf(posted);
    // The server's id goes into the path encoded: an id holding "/" or "?" must not retarget
    // the call.
    std::function<QCoro::Task<void>()> revoke = [client, workspaceId,
                                                 requestId]() -> QCoro::Task<void> {
        // The captures live in the function object, not in the coroutine's frame, so whoever calls
        // it must keep that object alive until the task has finished. Errors are swallowed, so a
        // failed DELETE does not hide the reason the preview ended.
        try {
            co_await client->requestInWorkspace(workspaceId, "DELETE", requestPath(requestId));
        } catch (...) {
        }
    };
    auto isStopped = [&] { return stopped && stopped(); };
    const std::int64_t deadline = monotonicNowMs() + unattended::kRequestDeadlineMs;
    std::exception_ptr failure;
    try {
        while (!isStopped() && monotonicNowMs() < deadline) {
            co_await async::sleep(1000);
            if (isStopped())
                break;
            const Json reply =
                co_await client->requestInWorkspace(workspaceId, "GET", requestPath(requestId));
            if (isStopped())
                break;
            const std::string status = json::string(reply, "status").value_or("");
            if (status == "pending")
                continue;
            // Acceptance alone is not enough; the reply must also mark itself as a preview. A
            // missing or false flag ends the request like a refusal.
            if (status != "accepted" || !json::boolean(reply, "preview").value_or(false))
                throw std::runtime_error("The preview expired or the host could not share.");
            auto* session = new RemoteSession(*client, false);
            session->addressPolicy = addresses;
            QPointer<RemoteSession> joined = session;
            try {
                co_await session->attachUnattended(reply, false);
            } catch (...) {
                unattended::discardSession(joined);
                throw;
            }
            if (!joined)
                throw std::runtime_error("The session was closed.");
            if (isStopped()) {
                unattended::discardSession(joined);
                break;
            }
            // On success the request is not revoked here. That duty passes to the caller along
            // with the session.
            co_return DevicePreview{revoke, joined.data()};
        }
        if (!isStopped())
            throw std::runtime_error("The host did not answer the preview request.");
    } catch (...) {
        // Kept for later because revoke() has to be awaited and a catch block may not do that. The
        // error is thrown again once the request has been taken back.
        failure = std::current_exception();
    }
    co_await revoke();
    if (failure)
        std::rethrow_exception(failure);
    co_return std::nullopt;
}

// Cannot be cancelled, and returns normally only once the restart is scheduled. Neither a failed
// poll nor the deadline withdraws the request, so an error here does not prove that the host will
// not restart.
QCoro::Task<void> requestUnattendedRestart(Api& api, std::string deviceId) {
    Api* client = &api;
    Json body = Json::object();
    body["kind"] = "reboot";
    const Json posted = co_await client->request("POST", requestsPath(deviceId), std::move(body));
    const std::string requestId = requestIdOf(posted);
    const std::int64_t deadline = monotonicNowMs() + unattended::kRequestDeadlineMs;
    while (monotonicNowMs() < deadline) {
        co_await async::sleep(1000);
        const Json reply = co_await client->request("GET", requestPath(requestId));
        const std::string status = json::string(reply, "status").value_or("");
        if (status == "scheduled")
            co_return;
        // "accepted" is only a step on the way, so polling goes on; a status other than these
        // three, a missing one included, ends the wait with an error.
        if (status != "pending" && status != "accepted")
            throw std::runtime_error(
                "Windows did not schedule this restart. Check the host before trying again.");
    }
    throw std::runtime_error(
        "The host did not confirm the restart. Check its status before trying again.");
}

}  // namespace zorv
