/*
 * Keeps the signed-in user's workspace state and brings it in step with the server, the stored
 * preferences and the vault. Start-up reads preferences, then the token, then restores the
 * profile, lists and device enrolment; switching and signing out tear down presence and the VPN
 * before they load or clear that state. Calls that wait on the server take a Scope first and drop
 * the answer if user, workspace, server or generation has changed since. Screens hear of changes
 * through notifyListeners, which updates the VPN's scope before it emits the signal.
 */
#include "app/state.h"

#include <QLocale>
#include <QPointer>
#include <QUrl>

#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "app/host_channel.h"
#include "app/l10n/text_pair.h"
#include "app/preferences.h"
#include "common/json.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

constexpr char kSwitchUnsupported[] = "This server does not support switching workspaces.";
constexpr char kBadServer[] =
    "Use a secure HTTPS address, or localhost for development, without credentials or a query.";
constexpr char kSignOutUnconfirmed[] =
    "You’re signed out here, but the server couldn’t confirm it. Sign out of your other devices "
    "when you’re back online.";
constexpr std::size_t kMaxServerLength = 250;

bool systemIsArabic() {
    return QLocale::system().language() == QLocale::Arabic;
}

// Statuses after which _restore tries again. Any other, such as 401 or 500, ends the restore on
// that attempt.
bool transientStatus(int status) {
    return status == 0 || status == 408 || status == 502 || status == 503 || status == 504;
}

bool isLoopbackHost(const QString& host) {
    return host == u"localhost" || host == u"127.0.0.1" || host == u"::1";
}

// The server addresses a user may choose: HTTPS, or HTTP to loopback, with a host and without
// credentials, query or fragment.
bool acceptableServer(const std::string& given, std::string* trimmed) {
    const QString text = QString::fromStdString(given).trimmed();
    // Measured before trimming, so surrounding spaces count: 250 UTF-16 units pass, 251 do not.
    if (QString::fromStdString(given).size() > static_cast<qsizetype>(kMaxServerLength))
        return false;
    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || (scheme != u"http" && scheme != u"https"))
        return false;
    if (url.host().isEmpty() || !url.userInfo().isEmpty() || url.hasQuery() || url.hasFragment())
        return false;
    if (scheme == u"http" && !isLoopbackHost(url.host().toLower()))
        return false;
    // Written only on success, so a refused address leaves the caller's string alone. Trailing
    // slashes go because request paths begin with one, and because the address is part of the
    // vault and preference keys: with or without a final slash it must give the same key. A path
    // inside the address is kept.
    if (trimmed) {
        std::string out = text.toStdString();
        while (out.ends_with('/'))
            out.pop_back();
        *trimmed = std::move(out);
    }
    return true;
}

// Waits for a task that may fail and ignores its failure.
QCoro::Task<Json> orEmptyOnApiFailure(QCoro::Task<Json> task) {
    // Only a server failure becomes an empty object; other exceptions still reach the caller.
    try {
        co_return co_await task;
    } catch (const ApiException&) {
        co_return Json::object();
    }
}

QCoro::Task<Json> emptyAnswer() {
    co_return Json::object();
}

}  // namespace

// ---- SecureVault ----

QCoro::Task<Json> SecureVault::call(std::string method, Json args) {
    // A missing channel and an empty reply fail alike, so read, write and remove throw rather than
    // pass for a vault without the key. _initialize and signOut catch this and carry on without a
    // vault.
    if (!_channel)
        throw std::runtime_error("the vault is not available here");
    auto value = co_await _channel->invoke(method, std::move(args));
    if (!value)
        throw std::runtime_error("the vault is not available here");
    co_return *value;
}

QCoro::Task<std::optional<std::string>> SecureVault::read(std::string key) {
    Json args = Json::object();
    args["key"] = key;
    const Json value = co_await call("vault.read", std::move(args));
    co_return json::string(value);
}

QCoro::Task<void> SecureVault::write(std::string key, std::string value) {
    Json args = Json::object();
    args["key"] = key;
    args["value"] = value;
    co_await call("vault.write", std::move(args));
}

QCoro::Task<void> SecureVault::remove(std::string key) {
    Json args = Json::object();
    args["key"] = key;
    co_await call("vault.delete", std::move(args));
}

// ---- Workspace ----

Workspace::Workspace(Options options, QObject* parent)
    : QObject(parent),
      api(options.base),
      vault(options.host),
      _preferencesPath(std::move(options.preferencesPath)),
      _adapters(options.adapters ? std::move(options.adapters) : wake::systemAdapterLookup()),
      _wakeTarget(std::move(options.wakeTarget)) {}

Workspace::~Workspace() {
    if (!disposed)
        dispose();
}

VpnAccess& Workspace::vpn() {
    if (!_vpn) {
        _vpn = std::make_unique<VpnAccess>(
            api, [this](VpnScope scope) { return _loadVpnEnrollment(std::move(scope)); });
    }
    return *_vpn;
}

Preferences& Workspace::preferences() {
    if (!_preferences) {
        _preferences = _preferencesPath.isEmpty() ? std::make_unique<Preferences>()
                                                  : std::make_unique<Preferences>(_preferencesPath);
    }
    return *_preferences;
}

// This key and the two below contain the current server address, so each server has its own token,
// signed-out mark and remembered workspace. Anything that must act on the old server's entries has
// to build the key before baseAddress changes.
std::string Workspace::tokenVaultKey() const {
    return "zorv.token." + api.baseAddress;
}
std::string Workspace::signedOutKey() const {
    return "signed-out." + api.baseAddress;
}
std::string Workspace::rememberedWorkspaceKey() const {
    return "workspace." + api.baseAddress + "." + userId.value_or("");
}

std::optional<std::string> Workspace::_currentUserId() const {
    return user ? json::string(*user, "id") : std::nullopt;
}

std::optional<std::string> Workspace::_role() const {
    return user ? json::string(*user, "role") : std::nullopt;
}

// The generation tells apart states whose ids look equal. Switching from one workspace to another
// and back restores the same user, workspace and server but raises the generation by 2, so an
// answer requested before the first switch is still dropped.
Workspace::Scope Workspace::_scope() const {
    return Scope{_currentUserId(), workspaceId, api.baseAddress, _scopeGeneration};
}

bool Workspace::_inScope(const Scope& scope) const {
    return !disposed && _scope() == scope;
}

bool Workspace::_has(const char* permission) const {
    return permissions.count(permission) > 0;
}

// Owners and admins pass every permission check below without the permission being listed in the
// profile.
bool Workspace::workspaceAdministrator() const {
    const auto role = _role();
    return role == "owner" || role == "admin";
}
bool Workspace::canReadTeam() const {
    return workspaceAdministrator() || _has("team.read");
}
bool Workspace::canInviteTeam() const {
    return workspaceAdministrator() || _has("team.invite");
}
bool Workspace::canReadAudit() const {
    return workspaceAdministrator() || _has("audit.read");
}
bool Workspace::canExportAudit() const {
    return workspaceAdministrator() || _has("audit.export");
}
bool Workspace::canReadIdentity() const {
    return workspaceAdministrator() || _has("identity.read");
}
bool Workspace::canManageSessions() const {
    return workspaceAdministrator() || _has("sessions.manage");
}
// True if at least one part of the team screen can be shown. Managing sessions alone does not open
// it.
bool Workspace::canOpenTeam() const {
    return canReadTeam() || canInviteTeam() || canReadAudit() || canExportAudit() ||
           canReadIdentity();
}

void Workspace::_synchronizeVpn() {
    std::optional<VpnScope> scope;
    const auto id = _currentUserId();
    const auto role = _role();
    // During a sign-out or a switch the scope stays empty even though user and token are still
    // set, so the VPN is told to let go before they are replaced. Viewers and users without a role
    // get no scope either.
    if (!signingOut && !switching && id && workspaceId && api.token && role && *role != "viewer")
        scope = VpnScope{*id, workspaceAdministrator(), api.workspaceHeader, api.baseAddress,
                         *workspaceId};
    vpn().synchronize(std::move(scope), deviceId);
}

void Workspace::notifyListeners() {
    if (disposed)
        return;
    // Comes before the signal so that listeners find the VPN already matched to the new state.
    _synchronizeVpn();
    Q_EMIT changed();
}

QCoro::Task<bool> Workspace::run(Action action) {
    // One action at a time: a second call answers false at once, without running its action or
    // touching the error of the first. False therefore means either refused or failed.
    if (busy)
        co_return false;
    QPointer<Workspace> self = this;
    busy = true;
    error.reset();
    notifyListeners();
    std::optional<std::string> failure;
    try {
        co_await action();
    } catch (const std::exception& e) {
        failure = e.what();  // an ApiException's text is its message
    } catch (...) {
        failure = "Unable to complete the request.";
    }
    // The action may have led to this object's destruction, so no member may be touched before
    // this check.
    if (!self)
        co_return false;
    busy = false;
    error = failure;
    notifyListeners();
    co_return !failure;
}

QCoro::Task<void> Workspace::initialize() {
    // The shared run is kept after it ends, so later calls get the outcome of the first instead of
    // initializing again.
    if (!_initFuture)
        _initFuture = std::make_unique<async::Shared<void>>([this] { return _initialize(); });
    return _initFuture->get();
}

QCoro::Task<void> Workspace::_initialize() {
    QPointer<Workspace> self = this;
    arabic = systemIsArabic();
    Preferences& prefs = preferences();
    thumbnails.load(prefs);
    touchpadMode = prefs.boolean("session.touchpad").value_or(false);
    // Left without a default, unlike the touchpad mode: no stored choice stays distinct from a
    // stored false.
    fillLandscape = prefs.boolean("session.fill.landscape");
    fillPortrait = prefs.boolean("session.fill.portrait");
    autoRemoteKeyboard = prefs.boolean("session.keyboard.auto").value_or(true);
    // The address must be settled before the signed-out mark and the token are read, since both
    // keys contain it. A refused address leaves the one given at construction in place.
    if (const auto server = prefs.string("server")) {
        // A stored address is held to the same rule as a typed one: the token goes there.
        std::string trimmed;
        if (acceptableServer(*server, &trimmed))
            api.baseAddress = trimmed;
        else
            qWarning("ignoring the stored server address: it is neither HTTPS nor loopback");
    }
    const auto storedDark = prefs.boolean("dark");
    followSystemTheme = !storedDark.has_value();
    dark = storedDark.value_or(false);
    arabic = prefs.boolean("arabic").value_or(systemIsArabic());

    // signOut sets this mark before it tries to delete the token, so a token the vault failed to
    // delete is not picked up here.
    if (!prefs.boolean(signedOutKey()).value_or(false)) {
        try {
            api.token = co_await vault.read(tokenVaultKey());
        } catch (...) {
            // No vault, or one that fails: start signed out.
        }
        if (!self)
            co_return;
    }
    // Completed as soon as the token question is settled, found or not, so that waiters are not
    // held up by the retries of the restore.
    _signInRead.complete(true);
    if (api.token) {
        co_await _restore();
        if (!self || disposed)
            co_return;
    }
    initialized = true;
    notifyListeners();
    async::spawn(loadAuthOptions(), "Workspace.loadAuthOptions");
}

QCoro::Task<void> Workspace::_restore() {
    QPointer<Workspace> self = this;
    std::exception_ptr failure;
    // Each attempt sleeps for its own delay first, so the number of delays is the number of
    // attempts. Only a transient status leads to the next one; success returns from inside the
    // loop.
    for (std::size_t attempt = 0; attempt < kRestoreDelaysMs.size(); ++attempt) {
        co_await async::sleep(kRestoreDelaysMs[attempt]);
        if (!self || disposed)
            co_return;
        std::optional<int> retryStatus;
        failure = nullptr;
        try {
            co_await _restoreWorkspace();
            co_return;
        } catch (const ApiException& e) {
            failure = std::current_exception();
            if (transientStatus(e.status))
                retryStatus = e.status;
        } catch (...) {
            failure = std::current_exception();
        }
        if (!self || disposed)
            co_return;
        if (!retryStatus)
            break;
    }
    // Rethrown only to sort the last failure. A 503 on every attempt leaves a restoreError to
    // show, while a 401 or 403 means the token was refused and signs out silently.
    try {
        std::rethrow_exception(failure);
    } catch (const ApiException& e) {
        if (e.status != 401 && e.status != 403)
            restoreError = e.message;
    } catch (...) {
        // Not a server answer: sign out without a banner.
    }
    // Clears memory only: the vault keeps the token and no signed-out mark is set, so the next
    // start tries the restore again.
    _clearSignedIn();
    async::spawn(closePresence(), "Workspace.closePresence");
}

QCoro::Task<void> Workspace::_restoreWorkspace() {
    QPointer<Workspace> self = this;
    // The first request must go out without a workspace header, because its answer is recorded as
    // the home workspace.
    api.workspaceHeader.reset();
    const Json home = co_await api.request("GET", "/api/me");
    if (!self || disposed)
        co_return;
    _applyWorkspace(home);
    homeWorkspaceId = workspaceId;
    // Set before the remembered key is built, as that key ends in the user id.
    userId = _currentUserId();

    const std::string rememberedKey = rememberedWorkspaceKey();
    const auto remembered = preferences().string(rememberedKey);
    if (remembered && homeWorkspaceId && *remembered != *homeWorkspaceId) {
        const Scope scope = _scope();
        std::optional<Json> profile;
        bool forget = false;
        try {
            profile = co_await api.workspaceProfile(*remembered);
        } catch (const ApiException& e) {
            // 403 and 404 mean the remembered workspace is no longer open to this user: it is
            // forgotten and the home workspace stays. Other failures go to _restore, which may
            // repeat the whole sequence.
            if (e.status != 403 && e.status != 404)
                throw;
            forget = true;
        }
        if (!self || !_inScope(scope))
            co_return;
        if (forget) {
            preferences().remove(rememberedKey);
        } else if (const Json* w = json::object(*profile, "workspace");
                   w && json::string(*w, "id") == remembered) {
            // Reached only if the profile carries the id that was asked for; otherwise the home
            // workspace stays applied. The header follows the profile, so a profile that
            // _applyWorkspace rejects sets no header.
            _applyWorkspace(*profile);
            api.workspaceHeader = *remembered;
        }
    }
    co_await refresh();
    if (!self || disposed)
        co_return;
    co_await enroll();
}

void Workspace::_applyWorkspace(const Json& answer) {
    const Json* workspace = json::object(answer, "workspace");
    const auto name = workspace ? json::string(*workspace, "name") : std::nullopt;
    // Checked before the first field is written, so a bad profile throws and leaves the current
    // user, workspace and permissions as they were.
    if (!name)
        throw std::invalid_argument("Bad state: the profile has no workspace name");
    const Json* u = json::object(answer, "user");
    user = u ? std::optional<Json>(*u) : std::nullopt;
    workspaceName = *name;
    workspaceId = json::string(*workspace, "id");
    std::set<std::string> granted;
    if (const Json* list = json::array(answer, "permissions"))
        for (const Json& p : *list)
            if (const auto text = json::string(p))
                granted.insert(*text);
    permissions = std::move(granted);
    // Invalidates every Scope taken earlier. A caller that goes on working after this call must
    // take a new one, as switchWorkspace does.
    ++_scopeGeneration;
}

QCoro::Task<void> Workspace::refresh() {
    if (!api.token || disposed)
        co_return;
    QPointer<Workspace> self = this;
    const Scope scope = _scope();
    // Decided once, before the wait, because it also decides whether there is a third answer to
    // read below.
    const bool withConnections = workspaceId.has_value();

    std::vector<QCoro::Task<Json>> first;
    first.push_back(api.request("GET", "/api/devices"));
    first.push_back(api.request("GET", "/api/sessions"));
    // Recent connections are optional: a server failure here gives an empty object, while a failed
    // devices or sessions request fails the refresh.
    if (withConnections)
        first.push_back(orEmptyOnApiFailure(api.request("GET", "/api/recent-connections")));
    const std::vector<Json> answers = co_await async::whenAll(std::move(first));
    if (!self || !_inScope(scope))
        co_return;
    devices = Api::rows(answers[0], "devices");
    sessions = Api::rows(answers[1], "sessions");
    if (withConnections)
        connections = Api::rows(answers[2], "connections");

    co_await _loadTwoStepDeadline(scope);
    if (!self || !_inScope(scope))
        co_return;

    // The placeholder for a missing permission keeps the positions fixed: with audit but no team
    // access, the events are still the second answer.
    std::vector<QCoro::Task<Json>> second;
    second.push_back(canReadTeam() ? api.request("GET", "/api/team") : emptyAnswer());
    second.push_back(canReadAudit() ? api.request("GET", "/api/audit") : emptyAnswer());
    const std::vector<Json> more = co_await async::whenAll(std::move(second));
    if (!self || !_inScope(scope))
        co_return;
    members = Api::rows(more[0], "members");
    events = Api::rows(more[1], "events");
    notifyListeners();
    vpn().refreshIfDue();
}

QCoro::Task<void> Workspace::_loadTwoStepDeadline(Scope scope) {
    QPointer<Workspace> self = this;
    Json answer;
    try {
        answer = co_await api.request("GET", "/api/auth/mfa");
    } catch (...) {
        // The deadline known so far is kept.
        co_return;  // never fails a refresh
    }
    if (!self || !_inScope(scope))
        co_return;
    const auto grace = json::number(answer, "graceEndsAt");
    // A deadline counts only while two-step sign-in is required, not yet enabled and given a grace
    // time. In every other readable answer it is cleared at the end.
    if (json::boolean(answer, "required") == true && json::boolean(answer, "enabled") != true &&
        grace) {
        // Beyond the range of dates the deadline stays as it was.
        constexpr double kMaxMs = 8.64e15;
        // Must precede the cast, since converting a double outside the integer's range is
        // undefined. The limit is 100 million days either side of 1970.
        if (!std::isfinite(*grace) || std::fabs(*grace) > kMaxMs)
            co_return;
        const QDateTime when =
            QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(*grace)).toLocalTime();
        if (when.isValid())
            twoStepDeadline = when;
        co_return;
    }
    twoStepDeadline.reset();
}

QCoro::Task<void> Workspace::refreshDeviceStatuses() {
    if (disposed || !userId || !api.token)
        co_return;
    QPointer<Workspace> self = this;
    const Scope scope = _scope();
    const Json answer = co_await api.request("GET", "/api/devices");
    if (!self || !_inScope(scope))
        co_return;
    devices = Api::rows(answer, "devices");
    notifyListeners();
}

void Workspace::_clearRows() {
    devices.clear();
    sessions.clear();
    members.clear();
    events.clear();
    connections.clear();
}

// Touches neither vault nor preferences and does not notify; the callers do that once their own
// steps are finished. Vault and workspace keys needed afterwards must be built beforehand.
void Workspace::_clearSignedIn() {
    api.token.reset();
    api.workspaceHeader.reset();
    user.reset();
    workspaceId.reset();
    homeWorkspaceId.reset();
    userId.reset();
    deviceId.reset();
    permissions.clear();
    _clearRows();
    ++_scopeGeneration;
}

void Workspace::dispose() {
    if (disposed)
        return;
    // Set first: from here on _inScope is false and notifyListeners is silent, so requests still
    // under way drop their answers when they resume.
    disposed = true;
    vpn().dispose();
    ++presenceGeneration;
    // Started before the API is closed, not after.
    async::spawn(closePresence(), "Workspace.closePresence");
    api.close();
    disconnect(this, &Workspace::changed, nullptr, nullptr);
}

QCoro::Task<void> Workspace::_waitForVpnDisconnect() {
    // A failure and a time-out are both swallowed, so callers go on in either case and cannot tell
    // whether the VPN has let go.
    try {
        // Bounded: a VPN that never lets go must not hold a switch or a sign-out forever.
        co_await async::withTimeout(vpn().disconnect(), kVpnDisconnectWaitMs);
    } catch (...) {
    }
}

// ---- switching, settings and profile queries ----

QCoro::Task<void> Workspace::switchWorkspace(std::string id) {
    if (disposed || switching || workspaceId == id)
        co_return;
    QPointer<Workspace> self = this;
    Scope scope = _scope();
    // Set before the notification, which then withdraws the VPN's scope. Until it is cleared,
    // openViewerSessions also returns nothing.
    switching = true;
    notifyListeners();

    std::exception_ptr failure;
    try {
        const Json profile = co_await api.workspaceProfile(id);
        if (!self)
            co_return;
        const Json* workspace = json::object(profile, "workspace");
        // A server that ignores the requested workspace answers with another one's profile, so the
        // id is compared. Nothing has been changed yet at this point.
        if (!workspace || json::string(*workspace, "id") != id)
            throw ApiException(kSwitchUnsupported, 409);
        if (_inScope(scope)) {
            co_await _waitForVpnDisconnect();
            if (!self)
                co_return;
        }
        // Checked again because the VPN wait can be long enough for a sign-out to happen
        // meanwhile.
        if (_inScope(scope)) {
            preferences().set(rememberedWorkspaceKey(), id);
            ++presenceGeneration;
            // Closing starts while the old workspace is still applied. The screens then show the
            // new one at once, with empty lists, and only the refresh and the enrolment wait for
            // the closing to end.
            auto closing =
                std::make_shared<async::Shared<void>>([this] { return closePresence(); });
            async::spawn(closing->get(), "Workspace.closePresence");
            api.workspaceHeader =
                homeWorkspaceId == id ? std::nullopt : std::optional<std::string>(id);
            _applyWorkspace(profile);
            _clearRows();
            twoStepDeadline.reset();
            twoStepBannerDismissed = false;
            deviceId.reset();
            shellTab = 0;
            notifyListeners();
            // _applyWorkspace raised the generation, so the scope taken at the start no longer
            // matches.
            scope = _scope();

            co_await closing->get();
            if (!self)
                co_return;
            if (_inScope(scope))
                co_await refresh();
            if (!self)
                co_return;
            if (_inScope(scope))
                co_await enroll();
            if (!self)
                co_return;
        }
    } catch (...) {
        // Held back so that switching is cleared and the screens are told before the caller sees
        // the failure; otherwise later switches would return at once.
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    switching = false;
    notifyListeners();
    if (failure)
        std::rethrow_exception(failure);
}

// Only joins and returns the workspace; changing to it is a separate switchWorkspace call.
QCoro::Task<Json> Workspace::acceptWorkspaceInvite(std::string code) {
    Json body = Json::object();
    body["code"] = code;
    const Json answer = co_await api.request("POST", "/api/workspaces/join", std::move(body));
    const Json* workspace = json::object(answer, "workspace");
    if (!workspace)
        throw ApiException("The server returned an unexpected response.", 502);
    co_return *workspace;
}

QCoro::Task<std::vector<Json>> Workspace::loadWorkspaces() {
    const Json answer = co_await api.request("GET", "/api/workspaces");
    co_return Api::rows(answer, "workspaces");
}

QCoro::Task<void> Workspace::updateDevice(std::string id, Json fields) {
    QPointer<Workspace> self = this;
    const Scope scope = _scope();
    co_await api.request("PATCH", "/api/devices/" + Api::pathSegment(id), std::move(fields));
    if (!self || !_inScope(scope))
        co_return;
    co_await refresh();
}

std::vector<Json> Workspace::openViewerSessions() const {
    std::vector<Json> out;
    const auto id = _currentUserId();
    // Both ids must be present, or a row without a controller or org would compare equal to an
    // empty one.
    if (!id || !workspaceId || switching)
        return out;
    std::set<std::string> recent;
    for (const Json& row : connections)
        if (const auto c = json::string(row, "id"))
            recent.insert(*c);
    for (const Json& row : sessions) {
        const auto sessionId = json::string(row, "id");
        const auto status = json::string(row, "status");
        if (json::string(row, "controller") != id || json::string(row, "org") != workspaceId)
            continue;
        // A session also has to appear among the recent connections; being its controller is not
        // enough.
        if (!sessionId || !recent.count(*sessionId))
            continue;
        if (status != "approved" && status != "negotiating" && status != "connected")
            continue;
        out.push_back(row);
    }
    return out;
}

QCoro::Task<void> Workspace::endPreviousViewerSession(std::string sessionId) {
    bool open = false;
    // Only a session that openViewerSessions lists can be ended here; any other id returns quietly
    // without a request.
    for (const Json& row : openViewerSessions())
        if (json::string(row, "id") == sessionId)
            open = true;
    if (!open)
        co_return;
    QPointer<Workspace> self = this;
    const Scope scope = _scope();
    co_await api.request("POST", "/api/sessions/" + Api::pathSegment(sessionId) + "/end");
    if (!self || !_inScope(scope))
        co_return;
    // Filters the list as it stands after the wait, since a refresh may have replaced it, and
    // spares a reload.
    std::vector<Json> kept;
    for (const Json& row : sessions)
        if (json::string(row, "id") != sessionId)
            kept.push_back(row);
    sessions = std::move(kept);
    notifyListeners();
}

QCoro::Task<void> Workspace::completeOnboarding(std::string deviceName, std::string name,
                                                std::string newWorkspaceName) {
    QPointer<Workspace> self = this;
    const Scope scope = _scope();
    Json body = Json::object();
    body["name"] = name;
    // Only an owner's request carries a workspace name; for other roles the argument is ignored.
    if (_role() == "owner")
        body["workspace"] = newWorkspaceName;
    body["deviceName"] = deviceName;
    if (deviceId)
        body["deviceId"] = *deviceId;
    body["purpose"] = "both";
    body["locale"] = arabic ? "ar" : "en";
    const Json answer = co_await api.request("PATCH", "/api/onboarding", std::move(body));
    if (!self || !_inScope(scope))
        co_return;
    const Json* u = json::object(answer, "user");
    // Replaced here because refresh does not reload the user, and needsOnboarding reads its answer
    // from it.
    user = u ? std::optional<Json>(*u) : std::nullopt;
    if (const Json* w = json::object(answer, "workspace"))
        if (const auto n = json::string(*w, "name"))
            workspaceName = *n;
    co_await refresh();
    if (!self)
        co_return;
    notifyListeners();
}

QCoro::Task<void> Workspace::settings(SettingsChange change) {
    Preferences& prefs = preferences();
    // Following the system wins if both are given. It removes the stored value instead of writing
    // one, as _initialize takes a missing value to mean follow the system.
    if (change.followSystem) {
        followSystemTheme = true;
        prefs.remove("dark");
    } else if (change.dark) {
        dark = *change.dark;
        followSystemTheme = false;
        prefs.set("dark", dark);
    }
    if (change.arabic) {
        arabic = *change.arabic;
        prefs.set("arabic", arabic);
    }
    if (!change.server) {
        notifyListeners();
        co_return;
    }
    std::string server;
    if (!acceptableServer(*change.server, &server)) {
        // Theme and language already changed: the screens must hear of it before the failure.
        notifyListeners();
        throw ApiException(kBadServer, 400);
    }
    QPointer<Workspace> self = this;
    // Signs out while baseAddress is still the old one, since the logout request and the vault key
    // depend on it. This happens even if the address given equals the current one, and if it
    // throws the address stays unchanged.
    co_await signOut();
    if (!self || disposed)
        co_return;
    api.baseAddress = server;
    preferences().set("server", server);
    authOptions = Json::object();
    ++_scopeGeneration;
    async::spawn(loadAuthOptions(), "Workspace.loadAuthOptions");
    notifyListeners();
}

QCoro::Task<void> Workspace::setTouchpadMode(bool value) {
    touchpadMode = value;
    preferences().set("session.touchpad", value);
    co_return;
}

QCoro::Task<void> Workspace::setSessionFit(bool landscape, bool value) {
    if (landscape) {
        fillLandscape = value;
        preferences().set("session.fill.landscape", value);
    } else {
        fillPortrait = value;
        preferences().set("session.fill.portrait", value);
    }
    co_return;
}

QCoro::Task<void> Workspace::setAutoRemoteKeyboard(bool value) {
    autoRemoteKeyboard = value;
    preferences().set("session.keyboard.auto", value);
    co_return;
}

QString Workspace::teamName() const {
    if (workspaceName == "Your workspace")
        return zorv::tr(arabic, "Your team", "فريقك");
    // "Design's workspace" becomes "Design" once the 12-character suffix is cut. Only the straight
    // apostrophe matches; other names are shown whole.
    static constexpr std::string_view kSuffix = "'s workspace";
    if (workspaceName.ends_with(kSuffix))
        return QString::fromStdString(
            workspaceName.substr(0, workspaceName.size() - kSuffix.size()));
    return QString::fromStdString(workspaceName);
}

bool Workspace::needsOnboarding() const {
    if (!user)
        return false;
    const Json* value = json::field(*user, "onboarding_complete");
    // Only a numeric 0 asks for onboarding; a missing field or a boolean false does not.
    return value && value->is_number() && *value == 0;
}

// ---- sign-in pieces ----

QCoro::Task<void> Workspace::loadAuthOptions() {
    QPointer<Workspace> self = this;
    const std::string server = api.baseAddress;
    try {
        const Json answer = co_await api.request("GET", "/api/auth/options");
        // Compares the server rather than the whole scope: the options belong to the server, so
        // signing in or out meanwhile does not make them stale.
        if (!self || disposed || api.baseAddress != server)
            co_return;
        authOptions = answer;
        notifyListeners();
    } catch (...) {
    }
}

QCoro::Task<void> Workspace::signOut(bool alreadyRevoked) {
    QPointer<Workspace> self = this;
    // Together with the next call this withdraws the VPN's scope at once, while the token is still
    // there for the logout request.
    signingOut = true;
    _synchronizeVpn();
    // Runs alongside the logout request and is waited for further down, so the two delays overlap
    // instead of adding up.
    auto disconnecting =
        std::make_shared<async::Shared<void>>([this] { return _waitForVpnDisconnect(); });
    async::spawn(disconnecting->get(), "Workspace.signOut");
    pendingAuth.reset();
    const std::string server = api.baseAddress;
    const std::string vaultKey = tokenVaultKey();
    // Written before the first wait: if the app ends or the vault fails before the token is
    // deleted, the next start still begins signed out.
    preferences().set(signedOutKey(), true);

    std::exception_ptr failure;
    try {
        // Needs the token, so it comes before _clearSignedIn. A failed request only leaves a
        // message; the local sign-out goes on.
        if (!alreadyRevoked && api.token) {
            try {
                co_await api.request("POST", "/api/auth/logout");
            } catch (...) {
                if (self)
                    error = kSignOutUnconfirmed;
            }
            if (!self)
                co_return;
        }
        ++presenceGeneration;
        co_await closePresence();
        if (!self)
            co_return;
        co_await disconnecting->get();
        if (!self)
            co_return;
        try {
            co_await vault.remove(vaultKey);
        } catch (...) {
        }
        if (!self)
            co_return;
        _clearSignedIn();
        twoStepDeadline.reset();
        twoStepBannerDismissed = false;
        shellTab = 0;
        co_await thumbnails.clear();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Cleared before the notification and before a failure is passed on, so a failed sign-out does
    // not keep the VPN's scope withheld for good.
    signingOut = false;
    notifyListeners();
    if (failure)
        std::rethrow_exception(failure);
}

}  // namespace zorv
