/*
 * Drives the workspace's VPN model by command name and turns its state into JSON. Three validator
 * commands need just a text and can run without a workspace; the others act on the model and,
 * apart from the administrator request, answer with the full state afterwards. Arguments are taken
 * through a cursor shared with the caller, and an optional one is consumed only if its form fits.
 * Requests that depend on the model's state pass along the revision read from the model
 * beforehand.
 */
#include "tools/core_probe/vpn_commands.h"

#include <stdexcept>

#include "app/state.h"
#include "app/vpn_access.h"
#include "app/vpn_network.h"
#include "common/json.h"

namespace probe {

namespace {

using Json = nlohmann::ordered_json;

// Takes the naming function as a parameter so one helper serves different enums; an absent value
// becomes null and the function is not called.
template <typename E, typename F>
Json nameOr(const std::optional<E>& value, F name) {
    return value ? Json(name(*value)) : Json(nullptr);
}

// The code is taken by value so the suspended coroutine owns its copy. A failure in verify leaves
// as an exception, so the result is true or nothing.
QCoro::Task<bool> verifyWith(zorv::VpnAccess* vpn, std::int64_t revision, std::string code) {
    co_await vpn->verify(revision, code);
    co_return true;
}

// A coroutine rather than a plain false, so that it has the same task type as verifyWith and
// either can answer a confirmation.
QCoro::Task<bool> decline() {
    co_return false;
}

}  // namespace

bool vpnOffline(const std::string& name) {
    return name == "vpn-network" || name == "vpn-key" || name == "vpn-endpoint";
}

// Expects a name that vpnOffline accepts: whatever is not one of the first two names is checked as
// an endpoint.
Json runVpnOffline(const std::string& name, const std::string& arg) {
    if (name == "vpn-network") {
        const auto range = zorv::parseVpnPrivateNetwork(arg);
        Json out{{"valid", range.has_value()}};
        // The bounds appear only for a valid range; otherwise the reply is just "valid": false.
        if (range) {
            out["start"] = range->start;
            out["end"] = range->end;
        }
        return out;
    }
    if (name == "vpn-key")
        return Json{{"valid", zorv::validVpnPublicKey(arg)}};
    return Json{{"valid", zorv::validVpnEndpoint(arg)}};
}

// A short form of the state for a stream of changes: it leaves out the gateways, devices and ids.
Json vpnEvent(const zorv::VpnAccess& vpn) {
    return Json{{"event", "vpn"},
                {"phase", zorv::vpnPhaseName(vpn.phase())},
                {"issue", nameOr(vpn.issue(), zorv::vpnIssueName)},
                {"enabled", vpn.enabled()},
                {"installed", vpn.installed()},
                {"failed", vpn.failed()},
                {"discoveryIssue", nameOr(vpn.discoveryIssue(), zorv::vpnDiscoveryIssueName)}};
}

Json vpnState(const zorv::VpnAccess& vpn) {
    Json s = Json::object();
    s["phase"] = zorv::vpnPhaseName(vpn.phase());
    s["issue"] = nameOr(vpn.issue(), zorv::vpnIssueName);
    s["enabled"] = vpn.enabled();
    s["installed"] = vpn.installed();
    s["loading"] = vpn.loading();
    s["failed"] = vpn.failed();
    s["discoveryIssue"] = nameOr(vpn.discoveryIssue(), zorv::vpnDiscoveryIssueName);
    s["deviceId"] = vpn.deviceId() ? Json(*vpn.deviceId()) : Json(nullptr);
    s["revision"] = vpn.revision();
    s["canOpen"] = vpn.canOpen();
    s["canManage"] = vpn.canManage();
    s["canStart"] = vpn.canStart();
    s["gatewayId"] = vpn.gatewayId() ? Json(*vpn.gatewayId()) : Json(nullptr);
    s["expiresAt"] = vpn.expiresAt() ? Json(*vpn.expiresAt()) : Json(nullptr);
    Json gateways = Json::array();
    for (const auto& g : vpn.gateways()) {
        Json row{{"id", g->id},
                 {"name", g->name},
                 {"endpoint", g->endpoint},
                 {"tunnelCidr", g->tunnelCidr},
                 {"routes", g->routes}};
        // Null and an empty list differ here: null means the model has no list of approved
        // devices, [] means it has one with nobody on it.
        row["approvedDeviceIds"] =
            g->approvedDeviceIds ? Json(std::vector<std::string>(g->approvedDeviceIds->begin(),
                                                                 g->approvedDeviceIds->end()))
                                 : Json(nullptr);
        row["approved"] = vpn.approvedFor(*g);
        gateways.push_back(std::move(row));
    }
    s["gateways"] = std::move(gateways);
    // The optional is tested, not its length, so an empty list is written as [] and an absent one
    // as null.
    if (const auto& eligible = vpn.eligibleDevices()) {
        Json list = Json::array();
        for (const auto& d : *eligible)
            list.push_back(Json{{"id", d.id}, {"name", d.name}});
        s["eligibleDevices"] = std::move(list);
    } else {
        s["eligibleDevices"] = nullptr;
    }
    return s;
}

// The arguments, the cursor and the workspace are held by reference and must stay alive until the
// task ends.
QCoro::Task<std::optional<Json>> runVpn(zorv::Workspace& w, std::string name,
                                        std::vector<std::string>& args, std::size_t& i) {
    auto need = [&](const char* what) -> std::string {
        if (i >= args.size())
            throw std::invalid_argument(name + " needs " + what);
        return args[i++];
    };
    zorv::VpnAccess& vpn = w.vpn();
    // The validators still consume their text here, so the cursor ends up past it as with the
    // other commands.
    if (vpnOffline(name))
        co_return runVpnOffline(name, need("a text"));
    if (name == "vpn-state")
        co_return vpnState(vpn);
    if (name == "vpn-refresh") {
        co_await vpn.refresh();
        co_return vpnState(vpn);
    }
    if (name == "vpn-connect") {
        const std::string id = need("a gateway id");
        std::optional<std::string> code;
        // The next word is the code only if it is made of digits: "123456" is consumed, while a
        // following "vpn-state" stays in place for the caller.
        if (i < args.size() && !args[i].empty() && args[i][0] != '-' &&
            args[i].find_first_not_of("0123456789") == std::string::npos)
            code = args[i++];
        zorv::VpnAccess::GatewayRef gateway;
        // Looks through the gateways the model already holds and does not refresh first, so an id
        // that a discovery has not yet brought in is rejected below.
        for (const auto& g : vpn.gateways())
            if (g->id == id)
                gateway = g;
        if (!gateway)
            throw std::invalid_argument("no gateway \"" + id + "\" in the discovery");
        zorv::VpnAccess* model = &vpn;
        // Read before connect starts, so a later verify names the state the command began with,
        // not one that changed meanwhile.
        const std::int64_t revision = vpn.revision();
        // A step-up is answered with CODE through verify, or declined without one.
        zorv::VpnAccess::ConfirmAuthenticator confirm = [model, revision, code]() {
            // The lambda itself is no coroutine: it passes copies to one, so the task does not
            // depend on the lambda's captures once it is made.
            return code ? verifyWith(model, revision, *code) : decline();
        };
        co_await vpn.connect(gateway, confirm);
        co_return vpnState(vpn);
    }
    if (name == "vpn-disconnect") {
        co_await vpn.disconnect();
        co_return vpnState(vpn);
    }
    if (name == "vpn-manage") {
        const std::string method = need("a method");
        const std::string path = need("a path");
        std::optional<Json> body;
        // Only a word starting with "{" counts as a body; anything else is left for the caller and
        // the request goes out without one.
        if (i < args.size() && !args[i].empty() && args[i][0] == '{') {
            body = zorv::json::tryParse(args[i++]);
            // Text that looks like an object but does not parse stops the command before a request
            // is sent.
            if (!body)
                throw std::invalid_argument("the body is not JSON");
        }
        Json reply = co_await vpn.manage(vpn.revision(), method, path, body);
        // A registration token is shown once, in the dialog; never in probe output.
        if (reply.is_object() && reply.contains("token"))
            reply["token"] = "(hidden)";
        co_return reply;
    }
    // An empty optional means the name is not handled here, which differs from a command whose
    // JSON result is null.
    co_return std::nullopt;
}

}  // namespace probe
