/*
 * Discovers the VPN gateways offered in a scope and runs at most one lease attempt at a time.
 * `synchronize` sets scope and device and starts discovery; `connect` creates the attempt, and
 * `_start` obtains a lease and hands it to the platform's helper program. Helper events, timers
 * and periodic server checks then drive the phase. Every ending goes through `_stop`, which shares
 * one `_finish` among its callers: wait for `_start` to leave, stop the helper, delete the lease,
 * publish the outcome. Since scope, attempt or object can change during an await, results are
 * tested against `_revision`, `_generation`, `_attempt` and the guard before they are used.
 */
#include "app/vpn_access.h"

#include <utility>

#include "app/api.h"
#include "app/clock.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kEnrollmentHeader[] = "X-Zorv-Device-Enrollment";
// A discovery reply of another shape: the server's usual words for it.
constexpr char kUnexpected[] = "The server returned an unexpected response.";
// Error codes that `_start` compares with: the first leads to a step-up and one more lease
// request, the second ends the attempt with the authenticator issue.
constexpr char kStepUpRequired[] = "vpn_step_up_required";
constexpr char kAuthenticatorRequired[] = "vpn_authenticator_required";

// This table and the two after it are indexed by the enum's integer value, so their order must
// follow the enum declarations. A value added or moved there needs the same change here.
constexpr const char* kPhaseNames[] = {"idle",     "preparing", "waiting", "connected",
                                       "stopping", "ended",     "failed"};
constexpr const char* kIssueNames[] = {"enrollment", "access",  "authenticator", "connection",
                                       "expired",    "revoked", "cleanup"};
constexpr const char* kDiscoveryIssueNames[] = {"serverUnavailable", "signInRequired",
                                                "accessDenied"};

std::string requiredText(const Json& row, const char* key) {
    auto value = json::string(row, key);
    if (!value)
        throw std::invalid_argument(kUnexpected);
    return *value;
}

// Whichever side decides first sets the value; the later one is ignored. It is held by
// `shared_ptr` because the losing side may finish long after the waiter has gone.
struct AnswerRace {
    bool decided = false;
    bool value = false;
    OneShotEvent done;
    void decide(bool v) {
        if (decided)
            return;
        decided = true;
        value = v;
        done.fire();
    }
};

// An exception must become an answer: if it escaped, `decide` would not run and the waiter would
// sleep until the attempt was cancelled.
QCoro::Task<void> settleAnswer(QCoro::Task<bool> answer, std::shared_ptr<AnswerRace> race) {
    bool value = false;
    try {
        value = co_await answer;
    } catch (...) {
        value = false;  // a step-up that could not be asked is not passed
    }
    race->decide(value);
}

// Stays suspended until the event fires. `_stop` fires it whenever an attempt ends, also after a
// step-up that was passed, so this coroutine does not linger beyond the attempt.
QCoro::Task<void> settleCancel(OneShotEvent cancelled, std::shared_ptr<AnswerRace> race) {
    co_await cancelled.wait();
    race->decide(false);
}

// The user's answer, or false as soon as `cancelled` fires.
QCoro::Task<bool> answerUnlessCancelled(QCoro::Task<bool> answer, OneShotEvent cancelled) {
    auto race = std::make_shared<AnswerRace>();
    async::spawn(settleCancel(cancelled, race), "VpnAccess.stepUp");
    async::spawn(settleAnswer(std::move(answer), race), "VpnAccess.stepUp");
    co_await race->done.wait();
    co_return race->value;
}

// Stands in for the step-up question when `connect` was given no callback; the attempt then ends
// as if the user had declined, without an issue.
QCoro::Task<bool> declined() {
    co_return false;
}

QCoro::Task<void> nothingToFinish() {
    co_return;
}

ApiException noLongerAvailable() {
    return ApiException(VpnAccess::kNoLongerAvailable, 403);
}

}  // namespace

const char* vpnPhaseName(VpnPhase phase) {
    return kPhaseNames[int(phase)];
}
const char* vpnIssueName(VpnIssue issue) {
    return kIssueNames[int(issue)];
}
const char* vpnDiscoveryIssueName(VpnDiscoveryIssue issue) {
    return kDiscoveryIssueNames[int(issue)];
}

// Strict on purpose of the caller: one missing text or one route that is not a text throws, and
// `_discover` then rejects the whole reply rather than list some of its gateways.
VpnGateway VpnGateway::fromJson(const Json& row) {
    if (!row.is_object())
        throw std::invalid_argument(kUnexpected);
    VpnGateway g;
    g.id = requiredText(row, "id");
    g.name = requiredText(row, "name");
    g.endpoint = requiredText(row, "endpoint");
    g.tunnelCidr = requiredText(row, "tunnelCidr");
    const Json* routes = json::array(row, "routes");
    if (!routes)
        throw std::invalid_argument(kUnexpected);
    for (const Json& route : *routes) {
        if (!route.is_string())
            throw std::invalid_argument(kUnexpected);
        g.routes.push_back(route.get<std::string>());
    }
    // An absent or null list leaves the member unset, while an empty array gives an empty set.
    // `approvedFor` refuses the device in both cases. Repeated ids collapse in the set.
    const Json* approved = json::field(row, "approvedDeviceIds");
    if (approved && !approved->is_null()) {
        if (!approved->is_array())
            throw std::invalid_argument(kUnexpected);
        std::set<std::string> ids;
        for (const Json& id : *approved) {
            if (!id.is_string())
                throw std::invalid_argument(kUnexpected);
            ids.insert(id.get<std::string>());
        }
        g.approvedDeviceIds = std::move(ids);
    }
    return g;
}

// ---- the attempt ----

struct VpnAccess::Attempt {
    // The value of `_revision` when the attempt began. Once they differ the scope has changed:
    // cleanup still runs, but it no longer touches the phase or the issue.
    std::int64_t revision = 0;
    std::string gatewayId;
    std::string deviceId;
    VpnScope scope;
    // The account's token at the start, compared in `_revoke` before the lease is deleted.
    std::optional<std::string> token;
    GatewayRef gateway;
    // Fires when `_start` has finished, on success and failure alike. `_finish` waits for it, so a
    // return path in `_start` that did not fire it would leave the stop hanging.
    OneShotEvent started;
    OneShotEvent cancelled;
    Api::Headers headers;
    std::optional<std::string> leaseId;
    // The server's instant, for display, and the monotonic deadline every test compares with:
    // a step of the wall clock neither ends nor stretches the lease.
    std::optional<std::int64_t> expiresAtWallMs;
    std::optional<std::int64_t> deadlineMs;
    std::shared_ptr<VpnProcess> process;
    std::unique_ptr<ClockTimer> expiryTimer, checkTimer, limitTimer;
    // Set by the first stop and never cleared. From then on `_live` is false for this attempt, and
    // later stops join the same cleanup.
    std::shared_ptr<async::Shared<void>> stopping;
    bool checking = false;

    // Before a lease has arrived there is no deadline and the answer is false. The deadline's own
    // millisecond already counts as expired.
    bool expired() const { return deadlineMs && *deadlineMs <= monotonicNowMs(); }
};

VpnAccess::VpnAccess(Api& api, EnrollmentLoader loadEnrollment,
                     std::shared_ptr<VpnPlatform> platform, QObject* parent)
    : QObject(parent),
      _api(api),
      _platform(std::move(platform)),
      _loadEnrollment(std::move(loadEnrollment)) {}

// Disposal runs while the members are still whole. Revoking the guard then turns its watches
// false, so timer callbacks and coroutines that resume later can return before they touch this
// object.
VpnAccess::~VpnAccess() {
    if (!_disposed)
        dispose();
    _guard.revoke();
}

void VpnAccess::_notify() {
    if (!_disposed)
        Q_EMIT changed();
}

// ---- scope and discovery ----

void VpnAccess::synchronize(std::optional<VpnScope> scope, std::optional<std::string> deviceId) {
    if (_disposed)
        return;
    // Repeating the same values costs nothing and starts no new discovery, so this may be called
    // on every update.
    if (scope == _scope && deviceId == _deviceId)
        return;
    _deviceId = std::move(deviceId);
    if (scope != _scope) {
        _scope = std::move(scope);
        // Raised before the old attempt is stopped, so that `_finish` sees an older revision and
        // leaves the new scope's phase alone. It also makes a discovery still running for the old
        // scope stale, which is why `_loading` can be cleared below.
        ++_revision;
        if (_attempt)
            _stopLater(_attempt, std::nullopt);  // its cleanup runs on, unseen
        _enabled = _installed = _loading = _failed = false;
        _gateways.clear();
        _eligibleDevices.reset();
        _discoveryIssue.reset();
        _issue.reset();
        _phase = VpnPhase::idle;
        _notify();
        if (_scope)
            async::spawn(refresh(), "VpnAccess.refresh");
        return;
    }
    // A change of device alone keeps the gateways, because `approvedFor` reads the device id at
    // each call. A lease made out to the previous device cannot stay and is stopped as revoked.
    if (auto current = _currentAttempt(); current && current->deviceId != _deviceId)
        _stopLater(current, VpnIssue::revoked);
    _notify();
}

QCoro::Task<void> VpnAccess::refresh() {
    if (!_scope || _disposed)
        co_return;
    co_await _discover();
}

QCoro::Task<void> VpnAccess::_discover() {
    // The latest discovery wins. If runs 4 and 5 overlap and the reply to 4 arrives last,
    // `_generation` is 5, `current` is false for run 4 and its reply is dropped. The watch is
    // tested first, since the other members may be read only while the object exists.
    const auto watch = _guard.watch();
    const VpnScope scope = *_scope;
    const std::int64_t revision = _revision;
    const std::int64_t generation = ++_generation;
    auto current = [this, watch, revision, generation] {
        return watch && !_disposed && _revision == revision && _generation == generation;
    };
    _loading = true;
    // Taken at the start and kept whatever the outcome, so a failed discovery also counts as
    // recent for `refreshIfDue`.
    _lastRefresh = monotonicNowMs();
    _notify();
    _installed = _platform->installed();

    // The reply is collected in locals and applied only after all of it has parsed, so an error
    // halfway leaves the shown list untouched.
    std::optional<int> refusedStatus;
    bool malformed = false;
    std::vector<GatewayRef> gateways;
    std::optional<std::vector<VpnEligibleDevice>> eligible;
    try {
        const Json reply =
            co_await _api.requestInWorkspace(scope.headerWorkspaceId, "GET", "/api/vpn/gateways");
        if (!current())
            co_return;
        const Json* list = json::array(reply, "gateways");
        if (!list)
            throw std::invalid_argument(kUnexpected);
        for (const Json& row : *list)
            gateways.push_back(std::make_shared<const VpnGateway>(VpnGateway::fromJson(row)));
        if (scope.admin) {
            if (const Json* devices = json::array(reply, "eligibleDevices")) {
                std::vector<VpnEligibleDevice> found;
                for (const Json& row : *devices) {
                    auto id = json::string(row, "id");
                    auto name = json::string(row, "name");
                    if (!id || !name)
                        throw std::invalid_argument(kUnexpected);
                    found.push_back({*id, *name});
                }
                eligible = std::move(found);
            }
        }
    } catch (const ApiException& e) {
        // These three statuses are the server's refusal and clear what was known. Another status,
        // such as 500, says nothing about access and is treated like a malformed reply.
        if (e.status == 404 || e.status == 401 || e.status == 403)
            refusedStatus = e.status;
        else
            malformed = true;
    } catch (...) {
        malformed = true;
    }
    if (!current())
        co_return;
    if (refusedStatus) {
        _discoveryIssue = *refusedStatus == 404   ? VpnDiscoveryIssue::serverUnavailable
                          : *refusedStatus == 401 ? VpnDiscoveryIssue::signInRequired
                                                  : VpnDiscoveryIssue::accessDenied;
        _enabled = false;
        _failed = false;
        _gateways.clear();
        _eligibleDevices.reset();
        // Without access the running lease must go too, so the refusal also ends the current
        // attempt.
        if (auto attempt = _currentAttempt())
            _stopLater(attempt, VpnIssue::revoked);
    } else if (malformed) {
        // The gateways and `_enabled` are kept, so a running attempt stays live through a
        // temporary failure. `_failed` only blocks new starts until a discovery succeeds.
        _discoveryIssue.reset();
        _failed = true;
    } else {
        _eligibleDevices = std::move(eligible);
        _gateways = std::move(gateways);
        _enabled = true;
        _failed = false;
        _discoveryIssue.reset();
    }
    _loading = false;
    _notify();
}

void VpnAccess::refreshIfDue() {
    if (_loading || _disposed)
        return;
    // Strictly older than the limit is due; an age of exactly `kRefreshAgeMs` is not. With no
    // earlier discovery it is due at once.
    if (_lastRefresh && monotonicNowMs() - *_lastRefresh <= kRefreshAgeMs)
        return;
    async::spawn(refresh(), "VpnAccess.refresh");
}

// ---- what the screens may offer ----

bool VpnAccess::canManage() const {
    return _scope && _scope->admin;
}

// An administrator may open the screen even when discovery was refused. For others a failed
// discovery is enough, also when none has succeeded before.
bool VpnAccess::canOpen() const {
    return canManage() || _enabled || _failed;
}

// Tests `_attempt` itself and not `_currentAttempt()`, so an old scope's attempt that is still
// cleaning up blocks a new start. After a cleanup issue starting stays blocked until `synchronize`
// changes the scope, which clears the issue.
bool VpnAccess::canStart() const {
    return _installed && _enabled && !_failed && _issue != VpnIssue::cleanup && _deviceId &&
           _scope && !_attempt;
}

bool VpnAccess::approvedFor(const VpnGateway& gateway) const {
    return _deviceId && gateway.approvedDeviceIds && gateway.approvedDeviceIds->count(*_deviceId);
}

VpnAccess::AttemptRef VpnAccess::_currentAttempt() const {
    return _attempt && _attempt->revision == _revision ? _attempt : nullptr;
}

std::optional<std::string> VpnAccess::gatewayId() const {
    if (auto a = _currentAttempt())
        return a->gatewayId;
    return std::nullopt;
}

std::optional<std::int64_t> VpnAccess::expiresAt() const {
    if (auto a = _currentAttempt())
        return a->expiresAtWallMs;
    return std::nullopt;
}

// The test to repeat after each await of an attempt: it fails once the attempt is stopping or
// replaced, access is gone, the scope has changed or the object is disposed. It reads members, so
// callers that have awaited test their watch first.
bool VpnAccess::_live(const AttemptRef& attempt) const {
    return !_disposed && _enabled && attempt->revision == _revision && !attempt->stopping &&
           _attempt == attempt;
}

// ---- the lease attempt ----

QCoro::Task<void> VpnAccess::connect(GatewayRef gateway, ConfirmAuthenticator confirm) {
    if (!gateway || !canStart() || !approvedFor(*gateway))
        co_return;
    // A successful discovery builds new gateway objects, so an entry held from before a refresh no
    // longer matches and nothing is started for it.
    bool listed = false;
    for (const auto& g : _gateways)
        listed = listed || g == gateway;  // this very entry, not one with the same id
    if (!listed)
        co_return;
    auto attempt = std::make_shared<Attempt>();
    attempt->revision = _revision;
    attempt->gatewayId = gateway->id;
    attempt->deviceId = *_deviceId;
    attempt->scope = *_scope;
    attempt->token = _api.token;
    attempt->gateway = gateway;
    // Set before the first await, so a second `connect` made meanwhile fails `canStart` and
    // returns.
    _attempt = attempt;
    _phase = VpnPhase::preparing;
    _issue.reset();
    _notify();
    co_await _start(attempt, std::move(confirm));
}

QCoro::Task<void> VpnAccess::_start(AttemptRef attempt, ConfirmAuthenticator confirm) {
    // The steps run in order: enrollment secret, keys, lease, helper. Each await is followed by a
    // live test, and each way out fires `started`, which `_finish` depends on.
    const auto watch = _guard.watch();
    auto live = [this, watch, attempt] { return watch && _live(attempt); };
    std::exception_ptr failure;
    try {
        if (!live()) {
            attempt->started.fire();
            co_return;
        }
        const auto secret = co_await _loadEnrollment(attempt->scope);
        if (!live()) {
            attempt->started.fire();
            co_return;
        }
        // No enrollment secret is an outcome of its own and not an exception; the attempt ends as
        // failed with the enrollment issue.
        if (!secret) {
            attempt->started.fire();
            _stopLater(attempt, VpnIssue::enrollment);
            co_return;
        }
        // Kept in the attempt because the periodic lease checks send the same header.
        attempt->headers = {{kEnrollmentHeader, *secret}};
        const VpnKeys keys = co_await _platform->generateKeys();
        if (!live()) {
            attempt->started.fire();
            co_return;
        }
        Json body = Json::object();
        body["gatewayId"] = attempt->gatewayId;
        body["deviceId"] = attempt->deviceId;
        // Only the public key goes to the server; the private key is handed to the helper further
        // down.
        body["publicKey"] = keys.publicKey;

        Json reply;
        // The flag carries the decision out of the handler, because C++ does not allow `co_await`
        // inside a `catch` block.
        bool stepUp = false;
        try {
            reply = co_await _api.requestInWorkspace(attempt->scope.headerWorkspaceId, "POST",
                                                     "/api/vpn/leases", body, attempt->headers);
        } catch (const ApiException& e) {
            if (e.code != kStepUpRequired || !live())
                throw;
            stepUp = true;
        }
        if (stepUp) {
            QCoro::Task<bool> asked = confirm ? confirm() : declined();
            const bool passed =
                co_await answerUnlessCancelled(std::move(asked), attempt->cancelled);
            // Tested before `passed`: a cancelled wait also yields false, but then a stop is
            // already running and must not be taken for the user's refusal.
            if (!live()) {
                attempt->started.fire();
                co_return;
            }
            if (!passed) {
                attempt->started.fire();
                _stopLater(attempt, std::nullopt);
                co_return;
            }
            // The request is repeated once. If the server asks for a step-up again, the exception
            // goes to the outer handler and ends the attempt.
            reply = co_await _api.requestInWorkspace(attempt->scope.headerWorkspaceId, "POST",
                                                     "/api/vpn/leases", body, attempt->headers);
        }
        // Kept before the live test, so that a stop that raced the request deletes the lease.
        if (auto id = json::string(reply, "id"))
            attempt->leaseId = *id;
        if (!live()) {
            attempt->started.fire();
            co_return;
        }
        if (!attempt->leaseId)
            throw VpnFormatError(std::string(kInvalidLease));
        const auto expiresAt = json::integer(reply, "expiresAt");
        const Json* gateway = json::object(reply, "gateway");
        // A missing time gives 0, which the test below rejects along with a lease already over or
        // longer than `kLongestLeaseMs`. The reply must also name the gateway and the public key
        // that were asked for, or the tunnel would be set up for something else.
        const std::int64_t remaining = expiresAt ? *expiresAt - wallNowMs() : 0;
        if (!expiresAt || !json::field(reply, "expiresAt")->is_number_integer() || !gateway ||
            json::string(*gateway, "id") != attempt->gatewayId ||
            json::string(reply, "clientPublicKey") != keys.publicKey || remaining <= 0 ||
            remaining > kLongestLeaseMs)
            throw VpnFormatError(std::string(kInvalidLease));
        const auto helperToken = json::string(reply, "helperToken");
        const auto clientAddress = json::string(reply, "clientAddress");
        const auto endpoint = json::string(*gateway, "endpoint");
        const auto gatewayKey = json::string(*gateway, "publicKey");
        const Json* routes = json::array(*gateway, "routes");
        if (!helperToken || !clientAddress || !endpoint || !gatewayKey || !routes)
            throw VpnFormatError(std::string(kInvalidLease));
        Json routeList = Json::array();
        for (const Json& r : *routes) {
            if (!r.is_string())
                throw VpnFormatError(std::string(kInvalidLease));
            routeList.push_back(r);
        }

        // The one comparison with wall time; from here on the deadline is monotonic.
        attempt->expiresAtWallMs = *expiresAt;
        // With wall time 1,000,000 and `expiresAt` 1,600,000, `remaining` is 600,000; at monotonic
        // time 50,000 the deadline becomes 650,000.
        attempt->deadlineMs = monotonicNowMs() + remaining;
        Clock& clock = Clock::current();
        // The attempt owns its timers and, through the process, the listener, so their callbacks
        // hold it weakly; a strong reference would keep it alive in a cycle.
        std::weak_ptr<Attempt> weak = attempt;
        attempt->expiryTimer = clock.startTimer(remaining, [this, weak, watch] {
            if (auto a = weak.lock(); a && watch)
                _stopLater(a, VpnIssue::expired);
        });
        _scheduleCheck(attempt);
        // Started before the helper, so a launch that hangs counts against the limit as well.
        _startLimit(attempt, kConnectLimitMs);

        Json lease = Json::object();
        lease["leaseId"] = *attempt->leaseId;
        lease["helperToken"] = *helperToken;
        lease["privateKey"] = keys.privateKey;
        lease["clientAddress"] = *clientAddress;
        lease["routes"] = std::move(routeList);
        lease["endpoint"] = *endpoint;
        lease["gatewayPublicKey"] = *gatewayKey;
        lease["expiresAt"] = *json::field(reply, "expiresAt");
        auto process = co_await _platform->connect(std::move(lease));
        // Kept before the live test, so that a stop that raced the start stops the program.
        attempt->process = process;
        if (!live()) {
            attempt->started.fire();
            co_return;
        }
        VpnProcess::Listener listener;
        listener.state = [this, weak, watch](VpnHelperState state) {
            if (auto a = weak.lock(); a && watch)
                _event(a, state);
        };
        listener.error = [this, weak, watch](std::string) {
            if (auto a = weak.lock(); a && watch)
                _stopLater(a, VpnIssue::connection);
        };
        // A helper that ends by itself is a connection failure. When it ends because of a stop
        // already under way, `_stop` merely returns the running cleanup and this issue is ignored.
        listener.done = [this, weak, watch] {
            if (auto a = weak.lock(); a && watch)
                _stopLater(a, VpnIssue::connection);
        };
        process->listen(std::move(listener));
        attempt->started.fire();
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Fired before the error is sorted, so a stop that is already waiting can go on even if this
    // attempt is no longer live.
    attempt->started.fire();
    if (!watch || !_live(attempt))
        co_return;
    VpnIssue issue = VpnIssue::connection;
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        // The code is tested before the status, since a refusal with status 403 that carries this
        // code would otherwise be reported as missing access.
        if (e.code == kAuthenticatorRequired)
            issue = VpnIssue::authenticator;
        else if (e.status == 403 || e.status == 404)
            issue = VpnIssue::access;
    } catch (...) {
    }
    _stopLater(attempt, issue);
}

void VpnAccess::_event(const AttemptRef& attempt, VpnHelperState state) {
    if (!_live(attempt))
        return;
    // The deadline is tested here too, so an event handled before the expiry timer has run cannot
    // show an expired lease as connected.
    if (attempt->expired()) {
        _stopLater(attempt, VpnIssue::expired);
        return;
    }
    switch (state) {
        case VpnHelperState::stopped:
        case VpnHelperState::error:
            _stopLater(attempt, VpnIssue::connection);
            return;
        case VpnHelperState::connected:
            // A connected tunnel has no time limit but the lease's own; the expiry timer and the
            // checks go on.
            attempt->limitTimer.reset();
            _phase = VpnPhase::connected;
            break;
        case VpnHelperState::ready:
            // Counts only while preparing, so a repeated "ready" does not extend the waiting limit
            // and one that follows "connected" does not take the phase back.
            if (_phase == VpnPhase::preparing) {
                _phase = VpnPhase::waiting;
                _startLimit(attempt, kWaitingLimitMs);
            }
            break;
        case VpnHelperState::configuring:
            if (_phase != VpnPhase::connected)
                _phase = VpnPhase::preparing;
            break;
    }
    _notify();
}

void VpnAccess::_startLimit(const AttemptRef& attempt, std::int64_t ms) {
    std::weak_ptr<Attempt> weak = attempt;
    const auto watch = _guard.watch();
    // Assigning replaces the earlier timer, so an attempt has one limit at a time: first for
    // connecting, then for waiting.
    attempt->limitTimer = Clock::current().startTimer(ms, [this, weak, watch] {
        if (auto a = weak.lock(); a && watch)
            _stopLater(a, VpnIssue::connection);
    });
}

void VpnAccess::_scheduleCheck(const AttemptRef& attempt) {
    std::weak_ptr<Attempt> weak = attempt;
    const auto watch = _guard.watch();
    attempt->checkTimer = Clock::current().startTimer(kCheckEveryMs, [this, weak, watch] {
        auto a = weak.lock();
        // A stopping attempt is not scheduled again, which ends the chain of checks.
        if (!a || !watch || a->stopping)
            return;
        _scheduleCheck(a);  // the next one runs as scheduled, whatever this one finds
        async::spawn(_check(a), "VpnAccess.check");
    });
}

QCoro::Task<void> VpnAccess::_check(AttemptRef attempt) {
    // The next check is scheduled without waiting for this one, so a slow reply could otherwise
    // lead to two requests at once.
    if (!_live(attempt) || attempt->checking)
        co_return;
    if (attempt->expired()) {
        _stopLater(attempt, VpnIssue::expired);
        co_return;
    }
    const auto watch = _guard.watch();
    attempt->checking = true;
    bool revoked = false;
    bool rediscover = false;
    try {
        const Json reply = co_await _api.requestInWorkspace(
            attempt->scope.headerWorkspaceId, "GET",
            "/api/vpn/leases/" + Api::pathSegment(*attempt->leaseId), std::nullopt,
            attempt->headers);
        // A reply whose `active` is missing or is not true counts as revoked.
        revoked = json::boolean(reply, "active") != true;
    } catch (const ApiException& e) {
        // These statuses mean the lease or the access is gone, so the gateways are asked for again
        // as well. Other errors prove nothing: the lease goes on until the next check or its
        // deadline.
        if (e.status == 401 || e.status == 403 || e.status == 404 || e.status == 410)
            revoked = rediscover = true;
    } catch (...) {
    }
    attempt->checking = false;
    if (!watch || !_live(attempt))
        co_return;
    if (revoked)
        _stopLater(attempt, VpnIssue::revoked);
    if (rediscover)
        async::spawn(refresh(), "VpnAccess.refresh");
}

// The first caller's issue stands. If the lease expires and the helper then exits, the attempt
// ends as expired and not as a failed connection. This is a plain function, not a coroutine:
// `stopping` is set before it returns.
QCoro::Task<void> VpnAccess::_stop(AttemptRef attempt, std::optional<VpnIssue> issue) {
    if (!attempt->stopping) {
        // The attempt holds its stop: the stop only looks the attempt up, or the two would
        // keep each other alive for good.
        std::weak_ptr<Attempt> weak = attempt;
        attempt->stopping = std::make_shared<async::Shared<void>>([this, weak, issue] {
            if (AttemptRef live = weak.lock())
                return _finish(std::move(live), issue);
            return nothingToFinish();
        });
        // It must come after `stopping` is set: the woken `_start` then finds itself no longer
        // live and leaves without reading the answer.
        attempt->cancelled.fire();  // ends a pending step-up wait as declined
    }
    return attempt->stopping->get();
}

void VpnAccess::_stopLater(const AttemptRef& attempt, std::optional<VpnIssue> issue) {
    async::spawn(_stop(attempt, issue), "VpnAccess.stop");
}

QCoro::Task<void> VpnAccess::_finish(AttemptRef attempt, std::optional<VpnIssue> issue) {
    const auto watch = _guard.watch();
    attempt->expiryTimer.reset();
    attempt->checkTimer.reset();
    attempt->limitTimer.reset();
    if (attempt->revision == _revision) {
        _phase = VpnPhase::stopping;
        _notify();
    }
    // `_start` may still be waiting for the server or the helper. Only once it has left are
    // `leaseId` and `process` final; going on earlier could leave a lease or a helper behind.
    co_await attempt->started.wait();
    if (attempt->process) {
        try {
            co_await attempt->process->stop();
        } catch (...) {
            // A helper that could not be stopped outweighs the original reason, and this issue
            // keeps `canStart` false.
            issue = VpnIssue::cleanup;
        }
        attempt->process->cancel();
    }
    if (!watch)
        co_return;
    try {
        // The helper is stopped before the lease is deleted. The wait is bounded and its failure
        // ignored, so an unreachable server cannot hold the attempt in the stopping phase.
        co_await async::withTimeout(_revoke(attempt), kLeaseDeleteWaitMs);
    } catch (...) {
    }
    if (!watch)
        co_return;
    if (_attempt == attempt) {
        _attempt.reset();
        if (attempt->revision == _revision) {
            _issue = issue;
            // No issue, as after a disconnect, gives idle; expired and revoked give ended; the
            // rest give failed.
            _phase = !issue                                                      ? VpnPhase::idle
                     : (*issue == VpnIssue::expired || *issue == VpnIssue::revoked) ? VpnPhase::ended
                                                                                   : VpnPhase::failed;
        }
        // Announced for an old scope's attempt too, because clearing `_attempt` can make
        // `canStart` true.
        _notify();
    }
}

QCoro::Task<void> VpnAccess::_revoke(AttemptRef attempt) {
    // Never with another account's token or on another server: such a lease runs out there.
    if (!attempt->leaseId || _api.baseAddress != attempt->scope.server || !_api.token ||
        _api.token != attempt->token)
        co_return;
    // Uses the attempt's own workspace, since the current scope may already be another one. An
    // error is dropped: the lease then lasts until it expires at the server.
    try {
        co_await _api.requestInWorkspace(attempt->scope.headerWorkspaceId, "DELETE",
                                         "/api/vpn/leases/" + Api::pathSegment(*attempt->leaseId));
    } catch (...) {
    }
}

QCoro::Task<void> VpnAccess::disconnect() {
    // Takes the attempt whatever its scope and completes only after its cleanup; if a stop is
    // already running, it joins that one.
    if (!_attempt)
        co_return;
    co_await _stop(_attempt, std::nullopt);
}

// ---- administrator requests ----

QCoro::Task<VpnAccess::Json> VpnAccess::_request(std::int64_t revision, std::string method,
                                                 std::string path, std::optional<Json> body) {
    // `revision` is the one the caller worked from. If the scope has changed since, the request is
    // refused here instead of reaching the new scope's workspace.
    if (_disposed || !_scope || !_enabled || revision != _revision)
        throw noLongerAvailable();
    co_return co_await _api.requestInWorkspace(_scope->headerWorkspaceId, std::move(method),
                                               std::move(path), std::move(body));
}

QCoro::Task<VpnAccess::Json> VpnAccess::manage(std::int64_t revision, std::string method,
                                               std::string path, std::optional<Json> body) {
    if (!canManage())
        throw noLongerAvailable();
    co_return co_await _request(revision, std::move(method), std::move(path), std::move(body));
}

// Goes to `_request` directly and not through `manage`, so members who are not administrators can
// pass a step-up too.
QCoro::Task<VpnAccess::Json> VpnAccess::verify(std::int64_t revision, std::string code) {
    Json body = Json::object();
    body["code"] = std::move(code);
    std::string method = "POST", path = "/api/vpn/step-up";
    co_return co_await _request(revision, std::move(method), std::move(path), std::move(body));
}

void VpnAccess::dispose() {
    if (_disposed)
        return;
    // Set before the disconnect, so the cleanup emits no signal and a running `_start` stops at
    // its next live test.
    _disposed = true;
    async::spawn(disconnect(), "VpnAccess.dispose");
    // Qualified because the class's own `disconnect` hides the one of `QObject`. It removes the
    // connections to `changed`.
    QObject::disconnect(this, &VpnAccess::changed, nullptr, nullptr);
}

}  // namespace zorv
