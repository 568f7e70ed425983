// Workspace VPN: gateway discovery and administration, device leases and their checks, and the
// authenticator step-up that a workspace may demand before either. Gateway tokens and helper
// tokens are handed out once and kept as digests only.
//
// Workspace row flags: "vpn": false turns the feature off (discovery 404), "vpnEligibility":
// false leaves the device lists out of discovery, "vpnStepUp": true makes leases and changes
// wait for "/api/vpn/step-up". An account row with "vpnAuthenticator": false has no
// authenticator ("vpn_authenticator_required").
#include "caller.h"
#include "fields.h"
#include "random_text.h"
#include "routes.h"
#include "server.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QUrl>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace zorv::devserver {

namespace {

// Ten minutes in milliseconds, 10 * 60 * 1000 = 600000, like every time span here, since nowMs()
// counts milliseconds too.
constexpr qint64 kDefaultLeaseMs = 10 * 60 * 1000;
constexpr qint64 kStepUpValidMs = 10 * 60 * 1000;
// The fifth wrong code already answers 429: four wrong codes give 400 each, and the one that
// brings the count to 5 locks the account out.
constexpr int kMaxWrongCodes = 5;
constexpr int kDefaultMaxGateways = 16;

// Both ends belong to the range, so a /32 has start equal to end. overlap() depends on this.
struct Range {
    quint32 start = 0, end = 0;
};

// tunnelCidr and routes are kept as the text the administrator sent, and are parsed again whenever
// ranges are compared or an address is made. That text passed parseCidr() when the gateway was
// created.
struct Gateway {
    std::string id, org, name, endpoint, publicKey, tunnelCidr;
    std::vector<std::string> routes;
    // Ids of devices that may take a lease. As a set, approving a device twice changes nothing.
    std::set<std::string> approved;
    QByteArray tokenDigest;
    int nextHost = 2;  // client addresses from .2 of the tunnel network
};

// A lease stays in the map after it ends, so a later check can still answer "active": false
// instead of 404. It belongs to one account and one device, and both are compared when the lease
// is checked.
struct Lease {
    std::string id, org, gatewayId, deviceId, account, clientPublicKey;
    // Milliseconds since the epoch. Expiry is never written back to "active"; a check has to look
    // at both.
    qint64 expiresAt = 0;
    bool active = true;
    std::optional<int> forcedStatus;  // test control: checks answer this status
};

// One account's progress with the authenticator. The zero in passedUntil means never passed,
// because it lies before any current time.
struct StepUp {
    int wrong = 0;
    qint64 passedUntil = 0;
};

// All VPN state, kept in memory only and shared by the route handlers through one shared_ptr.
// Workspaces are not separated here, so each lookup has to compare the "org" itself.
struct Vpn {
    // Pointers from findGateway() point into this vector, so adding or erasing a gateway makes
    // them invalid.
    std::vector<Gateway> gateways;
    std::map<std::string, Lease> leases;
    // Public keys of gateways across all workspaces. Deleting a gateway does not take its key out,
    // so a key can be registered once only.
    std::set<std::string> usedKeys;
    std::map<std::string, StepUp> stepUps;  // by account
    qint64 leaseMs = kDefaultLeaseMs;
    int maxGateways = kDefaultMaxGateways;
    std::string authenticatorCode;
};

qint64 nowMs() {
    return QDateTime::currentMSecsSinceEpoch();
}

// SHA-256 as 64 lower-case hex characters. The "digest" text in "device-enrollments" rows has to
// be in the same form, because enrollmentMatches() compares the two as strings.
QByteArray digest(const std::string& text) {
    return QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256)
        .toHex();
}

std::optional<Range> parseCidr(const std::string& text) {
    const QString t = QString::fromStdString(text);
    const QStringList halves = t.split(u'/');
    if (halves.size() != 2)
        return std::nullopt;
    const QStringList octets = halves[0].split(u'.');
    bool ok = false;
    const int prefix = halves[1].toInt(&ok);
    if (octets.size() != 4 || !ok || prefix < 0 || prefix > 32)
        return std::nullopt;
    // 64 bits wide, so the arithmetic below cannot overflow: a prefix of 0 gives a size of 2^32,
    // which does not fit in 32 bits.
    quint64 address = 0;
    for (const QString& o : octets) {
        const int v = o.toInt(&ok);
        if (!ok || v < 0 || v > 255)
            return std::nullopt;
        // Each octet shifts the earlier ones up by eight bits: 10, then 10 * 256 + 8 = 2568, and
        // so on until all four are in.
        address = address * 256 + quint64(v);
    }
    const quint64 size = quint64(1) << (32 - prefix);
    if (address % size)
        return std::nullopt;
    const bool isPrivate = (address >> 24) == 10 || (address >> 20) == 0xAC1 ||
                           (address >> 16) == 0xC0A8;
    if (!isPrivate)
        return std::nullopt;
    return Range{quint32(address), quint32(address + size - 1)};
}

bool overlap(const Range& a, const Range& b) {
    return a.start <= b.end && b.start <= a.end;
}

// The base64 form of a 32-byte key: 43 characters of the alphabet and one "=". Only the form is
// tested; nothing is decoded. The length test comes first, so the index 43 exists.
bool keyForm(const std::string& key) {
    if (key.size() != 44 || key[43] != '=')
        return false;
    for (std::size_t i = 0; i < 43; ++i) {
        const char c = key[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/'))
            return false;
    }
    return true;
}

// A missing row, a missing key and a value that is not a boolean all give the fallback. The
// caller's fallback therefore decides what an unset flag means: "vpn" counts as on, "vpnStepUp" as
// off.
bool flag(const Json* row, const char* key, bool fallback) {
    const Json* value = row ? field(*row, key) : nullptr;
    return value && value->is_boolean() ? value->get<bool>() : fallback;
}

// The workspace is part of the match, so a gateway id from another workspace gives null just like
// an unknown one.
Gateway* findGateway(Vpn& vpn, const std::string& org, const std::string& id) {
    for (Gateway& g : vpn.gateways)
        if (g.org == org && g.id == id)
            return &g;
    return nullptr;
}

// Enrolled Windows devices of the workspace: they may be approved for a gateway.
std::vector<Json*> eligibleDevices(State& state, const std::string& org) {
    // These point into the live "devices" table. Use them at once, before a row is added or
    // removed.
    std::vector<Json*> found;
    for (Json& device : state.table("devices")) {
        const auto id = textField(device, "id");
        // textField() gives an optional, so a row without "org" or "platform" equals no text and
        // is left out.
        if (!id || textField(device, "org") != org || textField(device, "platform") != "windows")
            continue;
        if (state.findRow("device-enrollments", "device", *id))
            found.push_back(&device);
    }
    return found;
}

Response forbidden() {
    return errorResponse(403, "You do not have permission to do that.", "forbidden");
}

// The caller for a VPN route, or a failure: signed in, a member of a workspace that has the
// feature on, not a viewer.
bool vpnCaller(State& state, Request& request, Caller* caller, Response* failure) {
    if (!resolveCaller(state, request, caller, failure))
        return false;
    // Tested before the role, so a viewer in a workspace without the feature gets 404 and not 403.
    if (!flag(caller->workspace, "vpn", true)) {
        *failure = errorResponse(404, "Not found.");
        return false;
    }
    if (caller->role == "viewer") {
        *failure = forbidden();
        return false;
    }
    return true;
}

// Leases and changes of a workspace that asks for it wait for a recent step-up.
bool stepUpPassed(Vpn& vpn, const Caller& caller, Response* failure) {
    // Without the flag the step-up is skipped entirely, and so is the question whether the account
    // has an authenticator.
    if (!flag(caller.workspace, "vpnStepUp", false))
        return true;
    // Must come before the time check: an account without an authenticator would otherwise be
    // asked for a code it cannot give.
    if (!flag(caller.account, "vpnAuthenticator", true)) {
        *failure = errorResponse(403, "Set up an authenticator first.", "vpn_authenticator_required");
        return false;
    }
    // The lookup creates an entry for a new account, with passedUntil 0, which counts as not
    // passed. The comparison is strict, so the step-up has run out at the exact millisecond of
    // passedUntil.
    if (vpn.stepUps[caller.accountId].passedUntil > nowMs())
        return true;
    *failure =
        errorResponse(403, "Confirm it is you with your authenticator.", "vpn_step_up_required");
    return false;
}

// Proves that the request comes from the enrolled device itself: the header carries the secret,
// the enrollment row only its digest. A missing header, a missing row or a row without "digest"
// all fail.
bool enrollmentMatches(State& state, const Request& request, const std::string& deviceId) {
    const QByteArray secret = request.header("x-zorv-device-enrollment");
    if (secret.isEmpty())
        return false;
    const Json* row = state.findRow("device-enrollments", "device", deviceId);
    return row && textField(*row, "digest") == digest(secret.toStdString()).toStdString();
}

// The public view of a gateway for discovery. The gateway's public key is not in it; a client
// receives that with its lease.
Json gatewayView(const Gateway& g, const Caller& caller, State& state, bool eligibility) {
    Json row = Json::object();
    row["id"] = g.id;
    row["name"] = g.name;
    row["endpoint"] = g.endpoint;
    row["tunnelCidr"] = g.tunnelCidr;
    row["routes"] = g.routes;
    // With eligibility off the field is left out altogether, which a client can tell apart from an
    // empty list of approved devices.
    if (eligibility) {
        Json ids = Json::array();
        for (const std::string& id : g.approved) {
            // Members learn only about their own devices.
            const Json* device = state.findRow("devices", "id", id);
            // Administrators see every approved id, even when the device row is gone. Other
            // members need the row, because ownership is read from it.
            if (caller.administrator() ||
                (device && textField(*device, "owner") == caller.accountId))
                ids.push_back(id);
        }
        row["approvedDeviceIds"] = std::move(ids);
    }
    return row;
}

std::string clientAddress(const Gateway& g, int host) {
    const auto range = parseCidr(g.tunnelCidr);
    const quint32 a = range->start + quint32(host);
    return QStringLiteral("%1.%2.%3.%4/32")
        .arg(a >> 24)
        .arg((a >> 16) & 255)
        .arg((a >> 8) & 255)
        .arg(a & 255)
        .toStdString();
}

// An empty deviceId ends the leases of all devices on the gateway. Leases are only marked, not
// erased, so their owners can still ask for them and see that they ended.
void endLeases(Vpn& vpn, const std::string& gatewayId, const std::string& deviceId = {}) {
    for (auto& [id, lease] : vpn.leases)
        if (lease.gatewayId == gatewayId && (deviceId.empty() || lease.deviceId == deviceId))
            lease.active = false;
}

}  // namespace

// The handlers share ownership of the VPN state, which lives as long as one of them does. The
// server state is captured by reference and must outlive the router.
void addVpnRoutes(Router& router, ServerContext& context) {
    State& state = context.state;
    auto vpn = std::make_shared<Vpn>();
    // The upper bound is exclusive, so the code runs from 100000 to 999999 and has six digits
    // without padding. It is drawn once per call and is the same for all accounts.
    vpn->authenticatorCode =
        QString::number(QRandomGenerator::system()->bounded(100000, 1000000)).toStdString();

    router.add("GET", "/api/vpn/gateways", [&state, vpn](Request& request) {
        Caller caller;
        Response failure;
        if (!vpnCaller(state, request, &caller, &failure))
            return failure;
        // Controls two things in the reply: the approved ids in each gateway and the
        // "eligibleDevices" list for administrators.
        const bool eligibility = flag(caller.workspace, "vpnEligibility", true);
        Json list = Json::array();
        for (const Gateway& g : vpn->gateways)
            if (g.org == caller.workspaceId)
                list.push_back(gatewayView(g, caller, state, eligibility));
        Json reply = Json::object();
        reply["gateways"] = std::move(list);
        if (caller.administrator() && eligibility) {
            Json devices = Json::array();
            for (const Json* d : eligibleDevices(state, caller.workspaceId))
                devices.push_back(Json{{"id", (*d)["id"]}, {"name", (*d)["name"]}});
            reply["eligibleDevices"] = std::move(devices);
        }
        return jsonResponse(200, std::move(reply));
    });

    // Creates a gateway. Nothing is stored until every check has passed, so a refused request uses
    // up neither its key nor a place in the workspace.
    router.add("POST", "/api/vpn/gateways", [&state, vpn](Request& request) {
        Caller caller;
        Response failure;
        if (!vpnCaller(state, request, &caller, &failure))
            return failure;
        if (!caller.administrator())
            return forbidden();
        if (!stepUpPassed(*vpn, caller, &failure))
            return failure;
        const auto name = textField(request.body, "name");
        const auto endpoint = textField(request.body, "endpoint");
        const auto key = textField(request.body, "publicKey");
        const auto tunnel = textField(request.body, "tunnelCidr");
        const Json* routes = field(request.body, "routes");
        const auto bad = [] {
            return errorResponse(400, "Check the gateway details.", "invalid_request");
        };
        // The name limit of 400 counts bytes, not characters. The endpoint only has to be
        // non-empty, and there must be 1 to 32 routes.
        if (!name || name->empty() || name->size() > 400 || !endpoint || endpoint->empty() ||
            !key || !keyForm(*key) || !tunnel || !routes || !routes->is_array() ||
            routes->empty() || routes->size() > 32)
            return bad();
        const auto tunnelRange = parseCidr(*tunnel);
        // The tunnel must be a /24 because client addresses are handed out as host numbers up to
        // 254. The suffix is compared as text, so "/024" is refused although it parses as 24; the
        // length test keeps substr() within the text.
        if (!tunnelRange || tunnel->size() < 3 || tunnel->substr(tunnel->size() - 3) != "/24")
            return bad();
        // The tunnel and the routes go into one list, so that a route overlapping its own tunnel
        // is caught in the same way as two overlapping routes.
        std::vector<Range> fresh{*tunnelRange};
        std::vector<std::string> routeList;
        for (const Json& r : *routes) {
            const auto range = r.is_string() ? parseCidr(r.get<std::string>()) : std::nullopt;
            if (!range)
                return bad();
            fresh.push_back(*range);
            routeList.push_back(r.get<std::string>());
        }
        // Collects the ranges of this workspace's gateways only; two workspaces may use the same
        // networks.
        std::vector<Range> existing;
        int count = 0;
        for (const Gateway& g : vpn->gateways) {
            if (g.org != caller.workspaceId)
                continue;
            ++count;
            if (auto r = parseCidr(g.tunnelCidr))
                existing.push_back(*r);
            for (const std::string& route : g.routes)
                if (auto r = parseCidr(route))
                    existing.push_back(*r);
        }
        // Compares each new range with the later new ones and with every existing one. Starting at
        // i + 1 covers each pair once and keeps a range from clashing with itself.
        for (std::size_t i = 0; i < fresh.size(); ++i) {
            bool clash = false;
            for (std::size_t j = i + 1; j < fresh.size(); ++j)
                clash = clash || overlap(fresh[i], fresh[j]);
            for (const Range& e : existing)
                clash = clash || overlap(fresh[i], e);
            if (clash)
                return errorResponse(409, "The networks overlap.", "vpn_network_overlap");
        }
        if (vpn->usedKeys.count(*key))
            return errorResponse(409, "This key was used before.", "vpn_key_used");
        // The count holds the gateways already there, so with the default of 16 the seventeenth is
        // refused, and a maximum of 0 refuses all.
        if (count >= vpn->maxGateways)
            return errorResponse(409, "This workspace has all the gateways it may have.",
                                 "vpn_gateway_capacity");
        Gateway g;
        g.id = state.newId("gateway");
        g.org = caller.workspaceId;
        g.name = *name;
        g.endpoint = *endpoint;
        g.publicKey = *key;
        g.tunnelCidr = *tunnel;
        g.routes = std::move(routeList);
        // The plain token exists only here and in the reply. The gateway keeps the digest, so the
        // token cannot be shown again later.
        const std::string token = randomText(32);
        g.tokenDigest = digest(token);
        vpn->usedKeys.insert(*key);
        vpn->gateways.push_back(g);
        return jsonResponse(200, Json{{"id", g.id}, {"token", token}});
    });

    // Approves or removes a device for the PUT and DELETE routes, which differ only in the last
    // argument, so permission, step-up and gateway lookup stay the same for both.
    auto deviceChange = [&state, vpn](Request& request, bool approve) {
        Caller caller;
        Response failure;
        if (!vpnCaller(state, request, &caller, &failure))
            return failure;
        if (!caller.administrator())
            return forbidden();
        if (!stepUpPassed(*vpn, caller, &failure))
            return failure;
        Gateway* g = findGateway(*vpn, caller.workspaceId, request.param("id"));
        if (!g)
            return errorResponse(404, "This gateway no longer exists.", "not_found");
        const std::string device = request.param("device");
        if (approve) {
            bool eligible = false;
            // Eligibility is worked out from the current rows, so a device whose enrollment has
            // gone can no longer be approved. Removal skips this test, so such a device can still
            // be taken off.
            for (const Json* d : eligibleDevices(state, caller.workspaceId))
                eligible = eligible || textField(*d, "id") == device;
            if (!eligible)
                return errorResponse(409, "This device cannot be approved.",
                                     "vpn_device_ineligible");
            g->approved.insert(device);
        } else {
            g->approved.erase(device);
            // Without this a removed device would keep an active lease until it expires. Approving
            // the device again does not revive the old leases.
            endLeases(*vpn, g->id, device);
        }
        return jsonResponse(200, Json{{"ok", true}});
    };
    router.add("PUT", "/api/vpn/gateways/:id/devices/:device",
               [deviceChange](Request& request) { return deviceChange(request, true); });
    router.add("DELETE", "/api/vpn/gateways/:id/devices/:device",
               [deviceChange](Request& request) { return deviceChange(request, false); });

    router.add("DELETE", "/api/vpn/gateways/:id", [&state, vpn](Request& request) {
        Caller caller;
        Response failure;
        if (!vpnCaller(state, request, &caller, &failure))
            return failure;
        if (!caller.administrator())
            return forbidden();
        if (!stepUpPassed(*vpn, caller, &failure))
            return failure;
        Gateway* g = findGateway(*vpn, caller.workspaceId, request.param("id"));
        if (!g)
            return errorResponse(404, "This gateway no longer exists.", "not_found");
        // Leases outlive the gateway in their own map, so they must be ended here; a check would
        // otherwise still call them active.
        endLeases(*vpn, g->id);
        // Copied because g points into the vector that is edited next, and the predicate needs an
        // id that stays put while elements move.
        const std::string id = g->id;
        std::erase_if(vpn->gateways, [&id](const Gateway& x) { return x.id == id; });
        return jsonResponse(200, Json{{"ok", true}});
    });

    router.add("POST", "/api/vpn/step-up", [&state, vpn](Request& request) {
        Caller caller;
        Response failure;
        if (!vpnCaller(state, request, &caller, &failure))
            return failure;
        // Counted per account, not per workspace. A pass in one workspace therefore holds in the
        // account's others too.
        StepUp& s = vpn->stepUps[caller.accountId];
        // Tested before the code is compared, so once the limit is reached even the right code
        // answers 429.
        if (s.wrong >= kMaxWrongCodes)
            return errorResponse(429, "Too many attempts.", "rate_limited");
        // A missing code is an empty optional, which differs from the expected text and counts as
        // a wrong attempt.
        if (textField(request.body, "code") != vpn->authenticatorCode) {
            if (++s.wrong >= kMaxWrongCodes)
                return errorResponse(429, "Too many attempts.", "rate_limited");
            return errorResponse(400, "The authenticator code is not right.", "invalid_code");
        }
        // A right code clears earlier mistakes, so only wrong codes since the last success add up.
        // A wrong code, in turn, leaves a still running passedUntil alone.
        s.wrong = 0;
        s.passedUntil = nowMs() + kStepUpValidMs;
        return jsonResponse(200, Json{{"ok", true}});
    });

    router.add("POST", "/api/vpn/leases", [&state, vpn](Request& request) {
        Caller caller;
        Response failure;
        if (!vpnCaller(state, request, &caller, &failure))
            return failure;
        const auto gatewayId = textField(request.body, "gatewayId");
        const auto deviceId = textField(request.body, "deviceId");
        const auto key = textField(request.body, "publicKey");
        if (!gatewayId || !deviceId || !key || !keyForm(*key))
            return errorResponse(400, "Check the lease request.", "invalid_request");
        const Json* device = state.findRow("devices", "id", *deviceId);
        // The device must be in this workspace, belong to the caller and prove its enrollment.
        // Administrators get no exception, and all failures give one answer that does not tell
        // which test failed.
        if (!device || textField(*device, "org") != caller.workspaceId ||
            textField(*device, "owner") != caller.accountId ||
            !enrollmentMatches(state, request, *deviceId))
            return errorResponse(403, "This device could not be verified.",
                                 "vpn_device_unverified");
        if (!stepUpPassed(*vpn, caller, &failure))
            return failure;
        Gateway* g = findGateway(*vpn, caller.workspaceId, *gatewayId);
        if (!g)
            return errorResponse(404, "This gateway no longer exists.", "not_found");
        // Approval is separate from ownership: an administrator has to put the device on this
        // gateway first.
        if (!g->approved.count(*deviceId))
            return errorResponse(403, "This device is not approved for the gateway.",
                                 "vpn_device_not_approved");
        // Host numbers run from 2 to 254, which makes 253 addresses; 255 is the broadcast address
        // of a /24.
        if (g->nextHost > 254)
            return errorResponse(409, "This gateway has no free addresses.",
                                 "vpn_gateway_capacity");
        Lease lease;
        lease.id = state.newId("lease");
        lease.org = caller.workspaceId;
        lease.gatewayId = g->id;
        lease.deviceId = *deviceId;
        lease.account = caller.accountId;
        lease.clientPublicKey = *key;
        // Fixed when the lease is made, so a later change of leaseMs affects new leases only.
        lease.expiresAt = nowMs() + vpn->leaseMs;
        // Uses the current host number and then moves on, so the first lease gets .2 and the next
        // .3, and no two leases of a gateway share an address.
        const std::string address = clientAddress(*g, g->nextHost++);
        vpn->leases[lease.id] = lease;
        Json gateway = Json::object();
        gateway["id"] = g->id;
        gateway["name"] = g->name;
        gateway["endpoint"] = g->endpoint;
        gateway["publicKey"] = g->publicKey;
        gateway["routes"] = g->routes;
        Json reply = Json::object();
        reply["id"] = lease.id;
        reply["expiresAt"] = lease.expiresAt;
        reply["gateway"] = std::move(gateway);
        reply["clientPublicKey"] = *key;
        reply["helperToken"] = randomText(32);
        reply["clientAddress"] = address;
        return jsonResponse(200, std::move(reply));
    });

    router.add("GET", "/api/vpn/leases/:id", [&state, vpn](Request& request) {
        Caller caller;
        Response failure;
        if (!vpnCaller(state, request, &caller, &failure))
            return failure;
        auto it = vpn->leases.find(request.param("id"));
        // Someone else's lease gives the same 404 as an unknown id, so the answer does not reveal
        // that it exists.
        if (it == vpn->leases.end() || it->second.org != caller.workspaceId ||
            it->second.account != caller.accountId)
            return errorResponse(404, "This lease no longer exists.", "not_found");
        Lease& lease = it->second;
        if (!enrollmentMatches(state, request, lease.deviceId))
            return errorResponse(403, "This device could not be verified.",
                                 "vpn_device_unverified");
        // A forced status wins over the real condition of the lease, but only after the caller and
        // the device have been verified.
        if (lease.forcedStatus)
            return errorResponse(*lease.forcedStatus, "This lease has ended.", "vpn_lease_ended");
        // A lease counts only while it is neither ended nor expired, so a lease past its time
        // shows false although its own flag is still true.
        const bool active = lease.active && lease.expiresAt > nowMs();
        return jsonResponse(200,
                            Json{{"id", lease.id}, {"active", active}, {"expiresAt", lease.expiresAt}});
    });

    router.add("DELETE", "/api/vpn/leases/:id", [&state, vpn](Request& request) {
        Caller caller;
        Response failure;
        if (!vpnCaller(state, request, &caller, &failure))
            return failure;
        auto it = vpn->leases.find(request.param("id"));
        if (it == vpn->leases.end() || it->second.org != caller.workspaceId ||
            it->second.account != caller.accountId)
            return errorResponse(404, "This lease no longer exists.", "not_found");
        // Ending a lease twice gives the same answer, since the lease stays in the map. Neither a
        // step-up nor the device's secret is needed to give up access.
        it->second.active = false;
        return jsonResponse(200, Json{{"ok", true}});
    });

    // The routes below read and change VPN state without resolving a caller, so they exist only
    // when test control is on.
    if (!context.testControl)
        return;

    router.add("POST", "/_test/vpn/lease", [vpn](Request& request) {
        const auto id = textField(request.body, "id");
        // A missing id leads to end() and so to the 404. Past that test the id is known to be set,
        // which the reply relies on.
        auto it = id ? vpn->leases.find(*id) : vpn->leases.end();
        if (it == vpn->leases.end())
            return errorResponse(404, "No such lease.", "not_found");
        if (const Json* active = field(request.body, "active"); active && active->is_boolean())
            it->second.active = active->get<bool>();
        if (const auto status = intField(request.body, "status")) {
            if (*status < 100 || *status > 599)
                return errorResponse(400, "\"status\" must be an HTTP status.", "invalid_request");
            it->second.forcedStatus = int(*status);
        }
        return jsonResponse(200, Json{{"id", *id},
                                      {"active", it->second.active},
                                      {"deviceId", it->second.deviceId},
                                      {"gatewayId", it->second.gatewayId}});
    });

    // Built afresh on each call, so the POST route can answer with the values it has just changed.
    // It includes the authenticator code, which lets a test pass the step-up.
    auto configView = [vpn] {
        Json leases = Json::array();
        for (const auto& [id, lease] : vpn->leases)
            leases.push_back(Json{{"id", id},
                                  {"gatewayId", lease.gatewayId},
                                  {"deviceId", lease.deviceId},
                                  {"active", lease.active},
                                  {"expiresAt", lease.expiresAt}});
        return Json{{"leaseMs", vpn->leaseMs},
                    {"maxGateways", vpn->maxGateways},
                    {"authenticatorCode", vpn->authenticatorCode},
                    {"leases", std::move(leases)}};
    };
    router.add("GET", "/_test/vpn/config", [configView](Request&) {
        return jsonResponse(200, configView());
    });
    router.add("POST", "/_test/vpn/config", [&state, vpn, configView](Request& request) {
        // {"workspace": id, "flags": {"vpn", "vpnStepUp", "vpnEligibility"}}: the row's flags.
        if (const auto ws = textField(request.body, "workspace")) {
            Json* row = state.workspace(*ws);
            const Json* flags = field(request.body, "flags");
            if (!row || !flags || !flags->is_object())
                return errorResponse(400, "\"workspace\" needs a known id and \"flags\".",
                                     "invalid_request");
            // Only these three flags are copied, and only as booleans; other names and types are
            // ignored without an error.
            for (const char* key : {"vpn", "vpnStepUp", "vpnEligibility"})
                if (const Json* v = field(*flags, key); v && v->is_boolean())
                    (*row)[key] = *v;
        }
        // Presence is tested first, so an absent field leaves the setting alone while a field of
        // the wrong type is an error.
        if (field(request.body, "leaseMs")) {
            const auto ms = intField(request.body, "leaseMs");
            // From minus one hour to 24 hours. A negative value makes new leases that have already
            // expired, so expiry can be tried without waiting.
            if (!ms || *ms < -3'600'000 || *ms > 24 * 3'600'000)
                return errorResponse(400, "\"leaseMs\" must be a whole number.", "invalid_request");
            vpn->leaseMs = *ms;
        }
        if (field(request.body, "maxGateways")) {
            const auto n = intField(request.body, "maxGateways");
            if (!n || *n < 0 || *n > 1000)
                return errorResponse(400, "\"maxGateways\" must be 0 to 1000.", "invalid_request");
            // Lowering the maximum removes no gateway; it only stops new ones while the count is
            // at or above it.
            vpn->maxGateways = int(*n);
        }
        if (field(request.body, "authenticatorCode")) {
            const auto code = textField(request.body, "authenticatorCode");
            if (!code)
                return errorResponse(400, "\"authenticatorCode\" must be text.", "invalid_request");
            vpn->authenticatorCode = *code;
        }
        // The presence of the field is enough; its value is not read. Clearing drops wrong-code
        // counts and passed step-ups of all accounts together.
        if (field(request.body, "resetStepUp"))
            vpn->stepUps.clear();
        return jsonResponse(200, configView());
    });
}

}  // namespace zorv::devserver
