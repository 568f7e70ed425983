/*
 * Pairs a host and a viewer in a session and relays their messages once the session is approved. A
 * side gets a ticket, sends it in "auth" over a WebSocket and is then bound to that socket;
 * approval opens the relay, and a lost socket starts a grace period in which a resume token brings
 * the side back. sessions_ holds the sessions by id, sockets_ maps a socket to its session and
 * role, and a side's own socket number is -1 while it is away. These two views must change
 * together. Changes of state are copied by record into the "sessions" and "connectedTime" tables.
 */
#include "signalling.h"

#include "fields.h"
#include "random_text.h"
#include "server.h"

#include <QDateTime>
#include <QRandomGenerator>
#include <QUuid>
#include <QWebSocketProtocol>

#include <algorithm>
#include <cstdio>
#include <set>

namespace zorv::devserver {

namespace {

std::string randomToken() {
    return randomText(32);
}

// Built as text so that leading zeros survive: "004217" keeps its six characters.
std::string digits(int count) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out.push_back(char('0' + QRandomGenerator::system()->bounded(10)));
    return out;
}

// Also forms the second half of the keys in muted_, so received and setMuted must both use it.
const char* roleName(Signalling::Role role) {
    return role == Signalling::Role::host ? "host" : "viewer";
}

Signalling::Role other(Signalling::Role role) {
    return role == Signalling::Role::host ? Signalling::Role::viewer : Signalling::Role::host;
}

// Peer messages relayed as they are, within one approved session.
const std::set<std::string> kRelayed = {
    "offer", "answer",          "ice",           "verify",           "renegotiate", "control",
    "media", "privacy.request", "privacy.state", "secure-attention", "media.state"};

// An SDP text with its fingerprint lines replaced by one random value, or removed.
std::string tampered(const std::string& sdp, Signalling::Tamper tamper) {
    // Thirty-two hex pairs joined by colons, the form of a real SHA-256 fingerprint. Each fits in
    // four characters: colon, two digits and the closing zero. One value serves all fingerprint
    // lines of the text.
    std::string fingerprint = "sha-256 ";
    for (int i = 0; i < 32; ++i) {
        char pair[4];
        std::snprintf(pair, sizeof pair, i ? ":%02X" : "%02X",
                      unsigned(QRandomGenerator::global()->bounded(256)));
        fingerprint += pair;
    }
    std::string out;
    std::size_t start = 0;
    while (start < sdp.size()) {
        std::size_t end = sdp.find('\n', start);
        // Moves past the newline, so a kept line carries its own ending. A last line without one
        // runs to the end of the text.
        end = end == std::string::npos ? sdp.size() : end + 1;
        const std::string line = sdp.substr(start, end - start);
        // Any mode but "remove" replaces the line, even "none", so the caller has to rule that one
        // out first.
        if (!line.starts_with("a=fingerprint:"))
            out += line;
        else if (tamper != Signalling::Tamper::remove)
            out += "a=fingerprint:" + fingerprint + "\r\n";
        start = end;
    }
    return out;
}

// Close codes the app takes as final.
constexpr int kForbidden = 4403;

}  // namespace

// A child of the socket hub, deleted along with it. The hub reports frames and closes of all its
// sockets, presence's too, so both slots must pass over sockets they don't know.
Signalling::Signalling(ServerContext& context) : QObject(&context.sockets), context_(context) {
    connect(&context.sockets, &SocketHub::textReceived, this, &Signalling::received);
    connect(&context.sockets, &SocketHub::closed, this, &Signalling::closed);
}

Signalling::~Signalling() = default;

Signalling::Session& Signalling::create(bool support, const std::string& owner) {
    auto session = std::make_unique<Session>();
    // A UUID v4, as a real server gives: hosts compare it with an agent envelope's session id.
    session->id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    session->support = support;
    session->owner = owner;
    session->createdMs = QDateTime::currentMSecsSinceEpoch();
    // Drawn again while a session of either kind that has not ended holds the same code. The new
    // session is not in the map yet, so it can't collide with itself. The code of an ended session
    // may come up again.
    do {
        session->code = digits(9);
    } while (byCode(session->code, true) || byCode(session->code, false));
    // A support session gets a code that expires, any other a six-digit passcode.
    if (support)
        session->expiresMs = QDateTime::currentMSecsSinceEpoch() + kSupportCodeMs;
    else
        session->passcode = digits(6);
    // Taken before the move. The session lives on the heap, so the reference stays good as the map
    // grows.
    Session& out = *session;
    sessions_[session->id] = std::move(session);
    return out;
}

Signalling::Session* Signalling::find(const std::string& id) {
    auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second.get();
}

// A host waiting alone doesn't make the device busy; both sides must be connected. An empty id
// never matches, or all sessions without a device would count as one.
bool Signalling::deviceBusy(const std::string& deviceId) const {
    for (const auto& [id, session] : sessions_)
        if (!deviceId.empty() && session->deviceId == deviceId && !session->ended &&
            session->host.socket != -1 && session->viewer.socket != -1)
            return true;
    return false;
}

Signalling::Session* Signalling::byCode(const std::string& code, bool support) {
    for (auto& [id, session] : sessions_)
        if (session->support == support && sameSecret(code, session->code) && !session->ended)
            return session.get();
    return nullptr;
}

std::pair<Signalling::Session*, Signalling::Role> Signalling::byTicket(const std::string& ticket) {
    // A side without a ticket holds an empty text, which an empty ticket would match. The role
    // returned beside a null session means nothing.
    if (ticket.empty())
        return {nullptr, Role::host};
    for (auto& [id, session] : sessions_) {
        if (sameSecret(ticket, session->host.ticket))
            return {session.get(), Role::host};
        if (sameSecret(ticket, session->viewer.ticket))
            return {session.get(), Role::viewer};
    }
    return {nullptr, Role::host};
}

std::pair<Signalling::Session*, Signalling::Role> Signalling::byResume(const std::string& sessionId,
                                                                       const std::string& token) {
    Session* session = find(sessionId);
    // A side that declined resuming has an empty token, so an empty one must not match here.
    if (!session || token.empty())
        return {nullptr, Role::host};
    if (sameSecret(token, session->host.resume))
        return {session, Role::host};
    if (sameSecret(token, session->viewer.resume))
        return {session, Role::viewer};
    return {nullptr, Role::host};
}

// A new ticket replaces the side's earlier one, which then no longer signs in. "joined" is set
// before any socket is there; record and announceRequests read it.
std::string Signalling::issueTicket(Session& session, Role role) {
    Side& side = session.side(role);
    side.ticket = randomToken();
    side.joined = true;
    return side.ticket;
}

void Signalling::send(Side& side, const Json& message) {
    sendText(side, QString::fromStdString(dumpJson(message)));
}

// A message for a side that is away is dropped, not queued. That is why authenticate and resume
// tell a returning side where the session stands.
void Signalling::sendText(Side& side, const QString& text) {
    if (side.socket >= 0)
        context_.sockets.send(side.socket, text);
}

void Signalling::approve(Session& session, const std::string& agentMode, int fullMinutes) {
    // A waiting timer counts as decided, so a second approval neither restarts the delay nor
    // changes the mode.
    if (session.ended || session.approved || session.pendingApproval)
        return;
    if (approvalDelayMs_ <= 0) {
        approveNow(session, agentMode, fullMinutes);
        return;
    }
    // A slow server: "approved" follows the decision only after the configured delay.
    session.pendingApproval = std::make_unique<QTimer>();
    session.pendingApproval->setSingleShot(true);
    const std::string id = session.id;
    // Holds the id and not the session, and looks it up again when the delay is over.
    connect(session.pendingApproval.get(), &QTimer::timeout, this, [this, id, agentMode, fullMinutes] {
        Session* s = find(id);
        if (!s)
            return;
        // The timer is still emitting its timeout here, so it is let go and deleted later by the
        // event loop, not within its own slot.
        s->pendingApproval.release()->deleteLater();
        approveNow(*s, agentMode, fullMinutes);
    });
    session.pendingApproval->start(approvalDelayMs_);
}

void Signalling::approveNow(Session& session, const std::string& agentMode, int fullMinutes) {
    if (session.ended || session.approved)
        return;
    session.approved = true;
    if (session.participant.is_object()) {
        // Full mode needs both the word and a positive time; "full" with 0 minutes becomes
        // supervised.
        const bool full = agentMode == "full" && fullMinutes > 0;
        session.participant["mode"] = full ? "full" : "supervised";
        // 30 minutes give now + 1,800,000 ms. The cast comes before the multiplication because an
        // int would overflow from 35,792 minutes on.
        session.participant["modeExpiresAt"] =
            full ? Json(QDateTime::currentMSecsSinceEpoch() + qint64(fullMinutes) * 60'000)
                 : Json(nullptr);
    }
    // The viewer hears of the approval first, so it is ready for the host's offer.
    send(session.viewer,
         Json{{"type", "approved"}, {"peer", session.host.name}, {"iceServers", Json::array()}});
    // Built after the mode was set, so the host receives the participant with its final mode and
    // end time.
    Json host = requestFor(session);
    host["type"] = "approved";
    host.erase("name");
    host["peer"] = session.viewer.name;
    host["iceServers"] = Json::array();
    send(session.host, host);
    record(session);
}

// Brings the session's history row up to date and is called after each change that can alter its
// status. Sessions without a workspace leave no history and no connected time.
void Signalling::record(Session& session) {
    if (session.workspace.empty())
        return;
    std::string status;
    if (session.ended)
        status = session.endReason.empty() ? "ended" : session.endReason;
    else if (session.approved)
        status = session.host.socket >= 0 && session.viewer.socket >= 0 ? "connected" : "approved";
    else if (session.support ? session.claimed : session.viewer.joined)
        status = "pending";
    else
        status = session.support ? "created" : "waiting";
    // The other party as the session's creator sees it: the customer of a support session, the
    // computer of anytime access, else whoever joined.
    std::string peer = session.support || session.owner == session.controller ? session.host.name
                                                                              : session.viewer.name;
    if (peer.empty() && !session.deviceId.empty())
        if (const Json* device = context_.state.findRow("devices", "id", session.deviceId))
            peer = textField(*device, "name").value_or("");
    recordConnectedTime(session, status == "connected");
    Json& rows = context_.state.table("sessions");
    Json* row = nullptr;
    for (Json& r : rows)
        if (textField(r, "id") == session.id)
            row = &r;
    if (!row) {
        // Newest first, as the history pages them.
        rows.insert(rows.begin(), Json{{"id", session.id}});
        // Taken after the insert, which shifts the rows and would leave an earlier pointer on the
        // wrong one.
        row = &rows.front();
    }
    Json& r = *row;
    r["org"] = session.workspace;
    r["status"] = status;
    r["peer_name"] = peer;
    r["code"] = session.code;
    r["created"] = session.createdMs;
    r["owner"] = session.owner;
    r["controller"] = session.controller.empty() ? Json(nullptr) : Json(session.controller);
    r["support"] = session.support;
    if (!session.deviceId.empty())
        r["device"] = session.deviceId;
    // Filled in only when missing, so later updates leave an existing note alone.
    if (!r.contains("note"))
        r["note"] = "";
}

// connectedSinceMs is nonzero while a stretch is open, so repeated calls with the same state add
// nothing. Connected at 1000, recorded again at 2000 and dropped at 5000 gives one row, from 1000
// until 5000.
void Signalling::recordConnectedTime(Session& session, bool connected) {
    // Each stretch of "connected" is a row of "connectedTime", open ("until" null) while it
    // lasts; the plan's usage adds them up for the people in the session.
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Json& spans = context_.state.table("connectedTime");
    if (connected && !session.connectedSinceMs) {
        session.connectedSinceMs = now;
        Json accounts = Json::array();
        // An owner who is also the controller is listed once, so the stretch isn't counted twice
        // for one person.
        for (const std::string& account : {session.owner, session.controller})
            if (!account.empty() && std::find(accounts.begin(), accounts.end(), Json(account)) == accounts.end())
                accounts.push_back(account);
        spans.push_back(Json{{"session", session.id}, {"org", session.workspace},
                             {"accounts", std::move(accounts)}, {"from", now}, {"until", nullptr}});
    } else if (!connected && session.connectedSinceMs) {
        session.connectedSinceMs = 0;
        for (Json& span : spans)
            if (textField(span, "session") == session.id && span["until"].is_null())
                span["until"] = now;
    }
}

// What the host is told of the joiner in "request" and "approved".
Json Signalling::requestFor(const Session& session) const {
    Json message{{"type", "request"}, {"name", session.viewer.name}, {"verified", session.viewerVerified}};
    // Workspace and e-mail domain are sent only for a verified viewer; otherwise the host sees
    // just the name and "verified" as false.
    if (session.viewerVerified) {
        message["workspace"] = session.viewerWorkspace;
        message["emailDomain"] = session.viewerEmailDomain;
    }
    if (session.participant.is_object())
        message["participant"] = session.participant;
    return message;
}

// Ends full mode before its time runs out. The host gets the message even if the session has no
// participant.
void Signalling::superviseAgent(Session& session) {
    if (session.participant.is_object()) {
        session.participant["mode"] = "supervised";
        session.participant["modeExpiresAt"] = nullptr;
    }
    send(session.host, Json{{"type", "agent.mode"}, {"mode", "supervised"}});
}

// Starts or stops the repeated lease for an agent, following the host's "control" message.
// Switching off sends no revocation, since the host itself gave the order.
void Signalling::hostControl(Session& session, bool on) {
    session.hostControl = on;
    if (!on) {
        // The next grant after control comes back is a new epoch; this one is over.
        session.lease.ticker.reset();
        session.lease.live = false;
        return;
    }
    // A running ticker means that control was already on; saying so again keeps the current lease
    // and epoch.
    if (!session.participant.is_object() || !agentLeases_ || session.lease.ticker)
        return;
    session.lease.epoch += 1;
    session.lease.id = randomToken();
    session.lease.live = true;
    session.lease.ticker = std::make_unique<QTimer>();
    const std::string id = session.id;
    connect(session.lease.ticker.get(), &QTimer::timeout, this, [this, id] {
        if (Session* s = find(id))
            grantLease(*s);
    });
    session.lease.ticker->start(kLeaseIntervalMs);
    // The ticker first fires after a full interval, so the first grant is sent by hand.
    grantLease(session);
}

// Each tick repeats the same id and epoch, which renews the lease. When the ticks stop, the last
// grant runs out after kLeaseLifetimeMs.
void Signalling::grantLease(Session& session) {
    if (session.ended || !session.lease.live)
        return;
    send(session.host, Json{{"type", "agent.lease"},
                            {"leaseId", session.lease.id},
                            {"epoch", session.lease.epoch},
                            {"expiresInMs", kLeaseLifetimeMs}});
}

// Unlike hostControl(false), this tells the host. The agent's return alone doesn't bring the lease
// back; it takes another hostControl(true).
void Signalling::revokeLease(Session& session) {
    if (!session.participant.is_object())
        return;
    session.lease.ticker.reset();
    session.lease.live = false;
    send(session.host, Json{{"type", "agent.lease"}, {"revoked", true}});
}

// The first reason stands, as later calls return at once. Timers are stopped so that nothing is
// approved, granted or interrupted afterwards. The session stays in sessions_ and its sockets stay
// open; "except" names the side that needs no message, such as the one that hung up.
void Signalling::end(Session& session, const std::string& reason, std::optional<Role> except) {
    if (session.ended)
        return;
    session.ended = true;
    session.endReason = reason.empty() ? "ended" : reason;
    session.pendingApproval.reset();
    session.lease.ticker.reset();
    session.lease.live = false;
    Json message{{"type", "ended"}};
    if (!reason.empty())
        message["reason"] = reason;
    for (Role role : {Role::viewer, Role::host}) {
        Side& side = session.side(role);
        side.grace.reset();
        if (except && *except == role)
            continue;
        send(side, message);
    }
    // Last, so the row shows the final reason and an open stretch of connected time is closed.
    record(session);
}

// Called after each sign-in, from either side and in either order. requestSent keeps a
// reconnecting side from being asked twice.
void Signalling::announceRequests(Session& session) {
    if (session.approved || session.ended)
        return;
    // An attended session asks its host once a viewer joined; a claimed support session tells
    // the technician who is answering. The customer's own question comes from its claim.
    if (!session.viewer.joined || !session.host.joined)
        return;
    // Only once the viewer listens: what the host sends after its approval must reach it.
    if (session.viewer.socket < 0)
        return;
    if (!session.support && session.host.socket >= 0 && !session.host.requestSent) {
        session.host.requestSent = true;
        send(session.host, requestFor(session));
    }
    // There is no test for support here, so the viewer learns the host's name in both kinds of
    // session.
    if (session.viewer.socket >= 0 && !session.viewer.requestSent) {
        session.viewer.requestSent = true;
        send(session.viewer, Json{{"type", "request"}, {"name", session.host.name}});
    }
}

void Signalling::bind(Session& session, Role role, int socket) {
    Side& side = session.side(role);
    if (side.socket >= 0 && side.socket != socket) {
        // A newer socket replaces the old one; the old one's close is not an absence.
        const int old = side.socket;
        // The binding goes before the close, so closed() finds nothing for the old number and
        // starts no grace period.
        sockets_.erase(old);
        side.socket = -1;
        context_.sockets.close(old, 4000, QStringLiteral("Replaced."));
    }
    side.socket = socket;
    side.grace.reset();
    sockets_[socket] = Binding{session.id, role};
    // Needs the new socket number in place, since the status depends on both sides having one.
    record(session);
}

// A socket without a binding can only sign in or resume. For a bound one, the order of the checks
// sets what is allowed when: pings at any time, "end" and "consent" until the session ends, peer
// messages only after approval.
void Signalling::received(int socket, const QString& text) {
    Json message = parseBody(text.toUtf8());
    const auto type = textField(message, "type");
    if (!type)
        return;
    auto bound = sockets_.find(socket);
    if (bound == sockets_.end()) {
        if (*type != "auth")
            return;
        if (field(message, "ticket"))
            authenticate(socket, message);
        else if (field(message, "resume"))
            resume(socket, message);
        return;  // any other "auth" is presence's
    }
    Session* session = find(bound->second.session);
    if (!session)
        return;
    const Role role = bound->second.role;
    Side& self = session->side(role);
    Side& peer = session->side(other(role));
    if (*type == "ping") {
        // A muted side gets no answer, as if the server had gone silent, though the socket stays
        // open.
        if (!muted_[session->id + "/" + roleName(role)])
            sendText(self, QStringLiteral("{\"type\":\"pong\"}"));
        return;
    }
    if (session->ended)
        return;
    if (*type == "end") {
        const std::string reason = textField(message, "reason").value_or("");
        // "interrupted" is the only reason taken from a client; any other text counts as a plain
        // end.
        end(*session, reason == "interrupted" ? reason : std::string(), role);
        return;
    }
    if (*type == "consent") {
        if (!session->support || role != Role::host || session->approved)
            return;
        const Json* allow = field(message, "allow");
        // Only a boolean true approves. A missing "allow" or the text "true" ends the session as
        // denied.
        if (allow && allow->is_boolean() && allow->get<bool>())
            approve(*session);
        else
            end(*session, "denied", Role::host);
        return;
    }
    if (!kRelayed.count(*type) || !session->approved)
        return;
    // The host's "control" is both acted on here and passed on to the viewer below.
    if (*type == "control" && role == Role::host) {
        const Json* enabled = field(message, "enabled");
        hostControl(*session, enabled && enabled->is_boolean() && enabled->get<bool>());
    }
    // Keeps the message as it was received, before any tampering, and drops the oldest once
    // kRelayedKept is passed.
    relayed_.push_back(Json{{"session", session->id},
                            {"from", role == Role::host ? "host" : "viewer"},
                            {"message", message}});
    if (relayed_.size() > kRelayedKept)
        relayed_.pop_front();
    // Offers are altered in every active mode, answers in every one except "offer".
    if (tamper_ != Tamper::none &&
        (*type == "offer" || (*type == "answer" && tamper_ != Tamper::offer))) {
        Json changed = message;
        changed["sdp"] = tampered(textField(message, "sdp").value_or(""), tamper_);
        send(peer, changed);
        return;
    }
    // Forwards the original text and not a new dump, so the peer gets exactly what was sent.
    sendText(peer, text);
}

void Signalling::authenticate(int socket, const Json& message) {
    auto [session, role] = byTicket(textField(message, "ticket").value_or(""));
    if (!session || session->ended) {
        context_.sockets.close(socket, kForbidden, QStringLiteral("Forbidden."));
        return;
    }
    bind(*session, role, socket);
    Side& side = session->side(role);
    if (const Json* client = field(message, "client"); client && client->is_object())
        side.client = *client;
    const Json* resumable = field(message, "resumable");
    // Resuming is the default: only a boolean false declines it. The side then holds an empty
    // token, which makes sideAway end the session without a grace period.
    const bool wantsResume = !resumable || !resumable->is_boolean() || resumable->get<bool>();
    side.resume = wantsResume ? randomToken() : std::string();
    Json ready{{"type", "ready"}, {"graceSeconds", graceSeconds_}, {"control", false}};
    if (wantsResume)
        ready["resume"] = side.resume;
    send(side, ready);
    if (session->approved) {
        // A side that signs in again after approval hears it again.
        send(side, Json{{"type", "approved"}, {"peer", session->side(other(role)).name}});
    }
    // A host that offered before its viewer signed in had that offer dropped: it hears that the
    // viewer is there and offers again. The host makes every offer, so only it needs to hear.
    if (role == Role::viewer && session->host.socket >= 0)
        send(session->host, Json{{"type", "peer"}, {"state", "present"}});
    // Comes before the request: if this approves at once, announceRequests returns and the host
    // isn't asked. With an approval delay the session isn't approved yet, so the request still
    // goes out.
    approveWhenBothOn(*session);
    announceRequests(*session);
}

void Signalling::approveWhenBothOn(Session& session) {
    if (session.approveWhenBothOn && !session.approved && session.host.socket >= 0 &&
        session.viewer.socket >= 0)
        approve(session);
}

void Signalling::resume(int socket, const Json& message) {
    auto [session, role] = byResume(textField(message, "sessionId").value_or(""),
                                    textField(message, "resume").value_or(""));
    if (!session || session->ended) {
        context_.sockets.close(socket, kForbidden, QStringLiteral("Forbidden."));
        return;
    }
    bind(*session, role, socket);
    Side& side = session->side(role);
    if (const Json* client = field(message, "client"); client && client->is_object())
        side.client = *client;
    // Each resume hands out a new token, so the one just used can't be used again.
    side.resume = randomToken();
    send(side, Json{{"type", "ready"},
                    {"resume", side.resume},
                    {"graceSeconds", graceSeconds_},
                    {"resumed", true},
                    {"approved", session->approved},
                    {"control", false},
                    {"iceServers", Json::array()}});
    // Either side's return is announced here, while authenticate announces only the viewer's.
    send(session->side(other(role)), Json{{"type", "peer"}, {"state", "present"}});
    approveWhenBothOn(*session);
    announceRequests(*session);
}

void Signalling::closed(int socket) {
    auto bound = sockets_.find(socket);
    if (bound == sockets_.end())
        return;
    // Copied because the erase on the next line destroys the entry.
    const Binding binding = bound->second;
    sockets_.erase(bound);
    Session* session = find(binding.session);
    if (!session)
        return;
    Side& side = session->side(binding.role);
    if (side.socket == socket)
        side.socket = -1;
    // After the end nobody is waited for, so no grace period starts.
    if (!session->ended)
        sideAway(*session, binding.role);
}

void Signalling::sideAway(Session& session, Role role) {
    Side& side = session.side(role);
    send(session.side(other(role)), Json{{"type", "peer"}, {"state", "away"}});
    // An agent that went away holds no lease.
    if (role == Role::viewer)
        revokeLease(session);
    side.grace = std::make_unique<QTimer>();
    side.grace->setSingleShot(true);
    const std::string id = session.id;
    connect(side.grace.get(), &QTimer::timeout, this, [this, id, role] {
        // Checks again that the session is still running and the side still gone. bind normally
        // stops this timer when the side returns.
        Session* s = find(id);
        if (s && !s->ended && s->side(role).socket < 0)
            end(*s, "interrupted");
    });
    // A grace of 30 seconds gives 30,000 ms. Without a resume token the side can't resume, so 0
    // ends the session on the next turn of the event loop.
    side.grace->start(side.resume.empty() ? 0 : graceSeconds_ * 1000);
    // The row says "connected" only while both sides are there.
    record(session);
}

// Ended sessions are listed too, since end leaves them in the map. A socket of -1 means that the
// side is away.
Json Signalling::describe() const {
    Json out = Json::array();
    for (const auto& [id, session] : sessions_) {
        out.push_back(Json{{"id", id},
                           {"support", session->support},
                           {"code", session->code},
                           {"approved", session->approved},
                           {"ended", session->ended},
                           {"endReason", session->endReason},
                           {"hostSocket", session->host.socket},
                           {"viewerSocket", session->viewer.socket}});
    }
    return Json{{"graceSeconds", graceSeconds_}, {"sessions", out}};
}

bool Signalling::closeSide(const std::string& sessionId, Role role, int code,
                           const QString& reason) {
    Session* session = find(sessionId);
    if (!session || session->side(role).socket < 0)
        return false;
    // The binding is left in place, unlike in bind, so the close counts as an absence and starts
    // the grace period.
    return context_.sockets.close(session->side(role).socket, code, reason);
}

// Goes straight to the side, without the approval check or the list of relayed types, and isn't
// kept in relayed_.
bool Signalling::pushTo(const std::string& sessionId, Role role, const Json& message) {
    Session* session = find(sessionId);
    if (!session || session->side(role).socket < 0)
        return false;
    send(session->side(role), message);
    return true;
}

bool Signalling::setMuted(const std::string& sessionId, Role role, bool muted) {
    if (!find(sessionId))
        return false;
    // Keyed by session and role, not by socket, so the setting outlasts a reconnect.
    muted_[sessionId + "/" + roleName(role)] = muted;
    return true;
}

}  // namespace zorv::devserver
