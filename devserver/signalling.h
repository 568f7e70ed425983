// Remote sessions on the development server: the session records behind the session, join,
// support, claim, decision and end routes, and the signalling relay on "/ws".
//
// A ticket binds one side (host or viewer) of one session. A side signs in on "/ws" with
// {"type": "auth", "ticket", "resumable"} and gets "ready" with a resume token; a side whose
// socket dropped comes back with {"type": "auth", "resume", "sessionId"} within the grace period.
// Offers, answers, candidates, the security-code exchange and the other peer messages are relayed
// verbatim to the other side of the same session, and only once the session is approved.
#pragma once

#include "http.h"

#include <QObject>
#include <QTimer>

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace zorv::devserver {

struct ServerContext;

class Signalling : public QObject {
    Q_OBJECT

public:
    enum class Role { host, viewer };

    struct Side {
        std::string ticket;
        std::string resume;  // empty until the side signed in resumably
        std::string name;
        int socket = -1;
        bool joined = false;  // a ticket was issued for this side
        bool requestSent = false;
        std::unique_ptr<QTimer> grace;
        // The host's client report from its sign-in frame ({"build", "agent"}), or null.
        Json client = nullptr;
    };

    // A lease of control the server grants an AI agent while the host's control is on.
    struct Lease {
        std::string id;
        int epoch = 0;
        bool live = false;
        std::unique_ptr<QTimer> ticker;
    };

    struct Session {
        std::string id;
        bool support = false;
        std::string code;      // attended: the session code; support: the 9-digit code
        std::string passcode;  // attended only
        qint64 expiresMs = 0;  // support code expiry (ms since the epoch)
        bool claimed = false;
        bool approved = false;
        // Approved as soon as both sides are signed in on "/ws" (an allowed ask to share).
        bool approveWhenBothOn = false;
        bool ended = false;
        std::string endReason;
        std::string owner;  // account that created it
        // The account on the viewer's side, when it is a member (its "Helped by me").
        std::string controller;
        qint64 createdMs = 0;  // ms since the epoch
        // Since when both sides are there after the approval (ms since the epoch); 0 while not.
        qint64 connectedSinceMs = 0;
        std::string deviceId;
        std::string workspace;
        std::string workspaceName;
        std::string emailDomain;
        // The joiner as the server knows it: a member of a workspace (signed in), or an AI agent
        // acting for a person ("participant", {"kind": "agent", ...}; null for a person).
        bool viewerVerified = false;
        std::string viewerWorkspace;
        std::string viewerEmailDomain;
        Json participant = nullptr;
        std::string agentId;
        bool hostControl = false;
        Lease lease;
        std::unique_ptr<QTimer> pendingApproval;
        Side host;
        Side viewer;
        Side& side(Role role) { return role == Role::host ? host : viewer; }
    };

    explicit Signalling(ServerContext& context);
    ~Signalling() override;

    // Support codes are valid this long after they are made.
    static constexpr qint64 kSupportCodeMs = 10 * 60 * 1000;

    Session& create(bool support, const std::string& owner);
    Session* find(const std::string& id);
    // Whether a running session (not ended, both sides signed in) reaches this device.
    bool deviceBusy(const std::string& deviceId) const;
    Session* byCode(const std::string& code, bool support);
    // The session and side a ticket or resume token belongs to.
    std::pair<Session*, Role> byTicket(const std::string& ticket);
    std::pair<Session*, Role> byResume(const std::string& sessionId, const std::string& token);
    // Issues the ticket of one side.
    std::string issueTicket(Session& session, Role role);

    // Approval of an attended session by its host's user, or the customer's consent; with an
    // agent joiner, in "full" control for `fullMinutes` or "supervised". Held back by the
    // configured approval delay.
    void approve(Session& session, const std::string& agentMode = "supervised", int fullMinutes = 0);
    // The host takes full control away from the agent ("agent.mode" "supervised").
    void superviseAgent(Session& session);
    // Keeps the stretches of connected time of the session's people (table "connectedTime").
    void recordConnectedTime(Session& session, bool connected);
    // Leases: granted every 10 s while the host's control is on and the session has an agent.
    static constexpr int kLeaseIntervalMs = 10'000;
    static constexpr int kLeaseLifetimeMs = 30'000;
    void setAgentLeases(bool on) { agentLeases_ = on; }
    void setApprovalDelayMs(int ms) { approvalDelayMs_ = ms; }
    // The server's abuse signal about joiners (test control), null when none.
    const Json& abuseSignal() const { return abuseSignal_; }
    void setAbuseSignal(Json signal) { abuseSignal_ = std::move(signal); }
    // Ends the session and tells every connected side with "ended" (and `reason` when given),
    // except `except`.
    void end(Session& session, const std::string& reason, std::optional<Role> except = {});
    // Announces "request" to sides that are connected and have not had it yet.
    void announceRequests(Session& session);
    // Writes the session's row in the workspace's "sessions" table (the Sessions page and the
    // history read it), new or updated with its status; a session without a workspace has none.
    void record(Session& session);

    int graceSeconds() const { return graceSeconds_; }
    // The last relayed peer messages, oldest first (test control).
    Json relayed() const {
        Json out = Json::array();
        for (const Json& m : relayed_)
            out.push_back(m);
        return out;
    }
    // The per-file limit "/api/config" names.
    std::int64_t maxFileBytes() const { return maxFileBytes_; }
    void setMaxFileBytes(std::int64_t bytes) { maxFileBytes_ = bytes; }

    // Test control.
    Json describe() const;
    void setGraceSeconds(int seconds) { graceSeconds_ = seconds; }
    bool closeSide(const std::string& sessionId, Role role, int code, const QString& reason);
    bool pushTo(const std::string& sessionId, Role role, const Json& message);
    bool setMuted(const std::string& sessionId, Role role, bool muted);
    // How relayed offers and answers have their fingerprint lines changed, as a hostile server
    // would: "random" (each description names a random certificate), "remove", or "" (none).
    // offer: only offers name a random fingerprint; answers pass as they are.
    enum class Tamper { none, random, remove, offer };
    void setTamper(Tamper tamper) { tamper_ = tamper; }

private:
    void received(int socket, const QString& text);
    void closed(int socket);
    void authenticate(int socket, const Json& message);
    void resume(int socket, const Json& message);
    void bind(Session& session, Role role, int socket);
    void approveWhenBothOn(Session& session);
    void sideAway(Session& session, Role role);
    void send(Side& side, const Json& message);
    void sendText(Side& side, const QString& text);
    void approveNow(Session& session, const std::string& agentMode, int fullMinutes);
    void hostControl(Session& session, bool on);
    void grantLease(Session& session);
    void revokeLease(Session& session);
    Json requestFor(const Session& session) const;

    ServerContext& context_;
    int graceSeconds_ = 120;
    std::int64_t maxFileBytes_ = 10737418240LL;
    static constexpr std::size_t kRelayedKept = 1000;
    std::deque<Json> relayed_;
    std::map<std::string, std::unique_ptr<Session>> sessions_;
    struct Binding {
        std::string session;
        Role role;
    };
    std::map<int, Binding> sockets_;
    std::map<std::string, bool> muted_;  // "<session>/<role>": pings go unanswered
    Tamper tamper_ = Tamper::none;
    bool agentLeases_ = true;
    int approvalDelayMs_ = 0;
    Json abuseSignal_ = nullptr;
};

}  // namespace zorv::devserver
