// Presence on "/ws": an enrolled device signs in with {"type": "auth", "token", "deviceId",
// "workspace"?, "wake"?, "wakeRelay"?} and is then online; "ping" is answered with "pong".
// A failed sign-in closes the socket with 1008, which the app takes as final.
//
// "POST /api/devices/:id/wake" relays a wake request to an online device of the same
// workspace that offered to relay: it receives {"type": "wake", "mac", "request"} and answers
// "wake.result", which test control lists.
#include "caller.h"
#include "fields.h"
#include "routes.h"
#include "server.h"

#include <QDateTime>
#include <QWebSocketProtocol>

#include <map>

namespace zorv::devserver {

namespace {

// One signed-in socket. A device with two open sockets has two of these, so being online is a
// matter of any entry naming the device.
struct Member {
    std::string account;
    std::string device;
    std::string workspace;
    Json wake;  // the auth message's "wake" (null when absent)
    bool relay = false;
};

// Keeps the signed-in sockets and mirrors them into the "online" and "last_seen" fields of the
// device rows. Frames come in through received(), which signs sockets in or handles their
// messages; closed() undoes the sign-in; wake() picks a relay among the members. It is a child of
// the socket hub, which deletes it.
class Presence : public QObject {
public:
    Presence(ServerContext& context)
        : QObject(&context.sockets), _state(context.state), _sockets(context.sockets) {
        connect(&_sockets, &SocketHub::textReceived, this, &Presence::received);
        connect(&_sockets, &SocketHub::closed, this, &Presence::closed);
    }

    // Sends a frame to every signed-in presence socket of a device.
    void deliver(const std::string& device, const Json& frame) {
        // No stop at the first match, as a device may have several sockets; with none signed in
        // the frame is dropped.
        for (const auto& [socket, member] : _members)
            if (member.device == device)
                _sockets.send(socket, QString::fromStdString(dumpJson(frame)));
    }

    Response wake(Request& request) {
        Caller caller;
        Response failure;
        if (!resolveCaller(_state, request, &caller, &failure))
            return failure;
        const std::string target = request.param("id");
        // A device of another workspace gets the same 404 as one that does not exist, so the
        // answer does not reveal it.
        Json* device = deviceIn(target, caller.workspaceId);
        if (!device)
            return errorResponse(404, "This device is not in your workspace.", "not_found");
        std::string mac;
        // The address reported at a sign-in wins over the one in the device row, which serves only
        // until the device has reported its own.
        if (auto it = _macs.find(target); it != _macs.end())
            mac = it->second;
        else
            mac = textField(*device, "mac").value_or("");
        if (mac.empty())
            return errorResponse(409, "This device has not turned on wake-on-LAN.", "wake_off");
        for (const auto& [socket, member] : _members) {
            // The relay must share the workspace and be another device than the one to wake. The
            // first fit in order of socket number gets the request, and no further one is tried.
            if (member.workspace != caller.workspaceId || member.device == target || !member.relay)
                continue;
            // The relay is sent this id to repeat in "wake.result", which lets a caller match the
            // result to its request.
            const std::string id = _state.newId("wake");
            _sockets.send(socket, QString::fromStdString(dumpJson(
                                      Json{{"type", "wake"}, {"mac", mac}, {"request", id}})));
            // The relay is named as people know it: its device name, else its id.
            const Json* relayRow = deviceIn(member.device, caller.workspaceId);
            const std::string relayName =
                relayRow ? textField(*relayRow, "name").value_or(member.device) : member.device;
            // "confirmed" is false because the reply goes out without waiting for the relay; what
            // it reports arrives later and is only recorded.
            return jsonResponse(
                200, Json{{"confirmed", false}, {"relay", relayName}, {"request", id}});
        }
        // No relay online is still a 200, told apart by the null "relay".
        return jsonResponse(200, Json{{"confirmed", false}, {"relay", nullptr}});
    }

    Json describe() const {
        Json connections = Json::array();
        for (const auto& [socket, member] : _members)
            connections.push_back(Json{{"socket", socket},
                                       {"account", member.account},
                                       {"device", member.device},
                                       {"workspace", member.workspace},
                                       {"wake", member.wake},
                                       {"relay", member.relay}});
        return Json{{"connections", std::move(connections)}, {"wakeResults", _results}};
    }

private:
    // Returns the stored row itself, so writes through the pointer change the device. A row
    // lacking "id" or "org" never matches, because an empty optional equals no string.
    Json* deviceIn(const std::string& id, const std::string& workspace) {
        for (Json& row : _state.table("devices"))
            if (textField(row, "id") == id && textField(row, "org") == workspace)
                return &row;
        return nullptr;
    }

    void refuse(int socket) {
        _sockets.close(socket, QWebSocketProtocol::CloseCodePolicyViolated, "Unauthorized.");
    }

    void received(int socket, const QString& text) {
        Json message = parseBody(text.toUtf8());
        const auto type = textField(message, "type");
        // Text that is not JSON, or has no "type", is ignored without a reply and leaves the
        // socket open.
        if (!type)
            return;
        if (*type == "auth") {
            // A session ticket or resume token is the signalling protocol's sign-in.
            if (field(message, "ticket") || field(message, "resume"))
                return;
            authenticate(socket, message);
            return;
        }
        auto it = _members.find(socket);
        if (it == _members.end())
            return;  // nothing before a sign-in
        if (*type == "ping") {
            _sockets.send(socket, QStringLiteral("{\"type\":\"pong\"}"));
        } else if (*type == "wake.result") {
            const Json* sent = field(message, "sent");
            // The device name comes from the sign-in, not from the frame, so a socket reports only
            // as itself. "sent" counts only as the boolean true: 1 or "true" is recorded as false.
            _results.push_back(Json{{"device", it->second.device},
                                    {"request", textField(message, "request").value_or("")},
                                    {"sent", sent && sent->is_boolean() && sent->get<bool>()}});
        }
    }

    void authenticate(int socket, const Json& message) {
        const auto token = textField(message, "token").value_or("");
        const auto deviceId = textField(message, "deviceId");
        // The sign-in is dressed as an HTTP request so that resolveCaller applies the same rules
        // to sockets and routes. The header name is in lower case because Request::header compares
        // exactly.
        Request as;
        as.bearer = QString::fromStdString(token);
        if (const auto workspace = textField(message, "workspace"))
            as.headers.append({"x-zorv-workspace", QByteArray::fromStdString(*workspace)});
        Caller caller;
        Response failure;
        Json* device = nullptr;
        if (deviceId && resolveCaller(_state, as, &caller, &failure))
            device = deviceIn(*deviceId, caller.workspaceId);
        // Covers a missing device id, a token that does not resolve, a device outside the
        // workspace and one owned by another account. All end in the same close, and `failure` is
        // not passed on.
        if (!device || textField(*device, "owner") != caller.accountId) {
            refuse(socket);
            return;
        }
        Member member{caller.accountId, *deviceId, caller.workspaceId, nullptr, false};
        if (const Json* wake = field(message, "wake")) {
            member.wake = *wake;
            // A sign-in without an address leaves the one reported earlier in place.
            if (const auto mac = textField(*wake, "mac"); mac && !mac->empty()) {
                _macs[*deviceId] = *mac;
                (*device)["can_wake"] = true;
            }
            const Json* relay = field(*wake, "relay");
            member.relay = relay && relay->is_boolean() && relay->get<bool>();
        }
        // The offer may stand in either place and one true is enough: "wakeRelay" false does not
        // cancel a true "relay" inside "wake".
        if (const Json* relay = field(message, "wakeRelay"); relay && relay->is_boolean())
            member.relay = member.relay || relay->get<bool>();
        (*device)["online"] = true;
        (*device)["last_seen"] = QDateTime::currentMSecsSinceEpoch();
        _members[socket] = std::move(member);
    }

    void closed(int socket) {
        auto it = _members.find(socket);
        if (it == _members.end())
            return;
        // A copy, since erasing the entry would leave a reference into it dangling.
        const Member member = it->second;
        // Erased before the scan below, or the closing socket would count as its device's
        // remaining connection.
        _members.erase(it);
        // With sockets 3 and 5 on one device, closing 3 changes nothing in the row, and closing 5
        // then marks it offline.
        bool stillOnline = false;
        for (const auto& [other, m] : _members)
            stillOnline = stillOnline || m.device == member.device;
        if (Json* device = deviceIn(member.device, member.workspace); device && !stillOnline) {
            (*device)["online"] = false;
            // The offline row says when it was last there.
            (*device)["last_seen"] = QDateTime::currentMSecsSinceEpoch();
        }
    }

    State& _state;
    SocketHub& _sockets;
    std::map<int, Member> _members;            // signed-in sockets
    // Entries outlive the socket: a device is woken when it is offline, after closed() has dropped
    // its member.
    std::map<std::string, std::string> _macs;  // last address each device reported
    // Grows with each "wake.result" and keeps those of sockets that have since closed.
    Json _results = Json::array();
};

}  // namespace

void addPresence(Router& router, ServerContext& context) {
    // Owned by the socket hub through its QObject parent. The callbacks below hold the bare
    // pointer, so they must not run once the hub is gone.
    auto* presence = new Presence(context);
    context.deliverToDevice = [presence](const std::string& device, const Json& frame) {
        presence->deliver(device, frame);
    };
    router.add("POST", "/api/devices/:id/wake",
               [presence](Request& request) { return presence->wake(request); });
    // Without test control the route is not registered at all, rather than refused on each
    // request.
    if (context.testControl)
        router.add("GET", "/_test/presence",
                   [presence](Request&) { return jsonResponse(200, presence->describe()); });
}

}  // namespace zorv::devserver
