/*
 * Turns text commands into agent messages on a remote session, and the host's replies into JSON
 * events. Commands that need no waiting finish inside the dispatcher, while "act" and "envelope"
 * start a coroutine that may ask the server for the lease before it sends or prints. The stored
 * observation and the optional hand-set lease link the two directions: a built envelope refers to
 * the last observation received, so one should arrive before an action is built.
 */
#include "tools/session_probe/probe_agent.h"

#include <QCryptographicHash>
#include <QUuid>

#include "app/agent_protocol.h"
#include "app/api.h"
#include "app/async.h"
#include "app/clock.h"
#include "common/json.h"

namespace zorv::probe {

namespace {

// Id128 leaves out braces and hyphens, so "act-" yields the prefix followed by 32 hex digits.
std::string freshId(const char* prefix) {
    return prefix + QUuid::createUuid().toString(QUuid::Id128).toStdString();
}

}  // namespace

AgentCommands::AgentCommands(RemoteSession& session, std::function<void(const Json&)> emitter)
    : _session(session), _emit(std::move(emitter)) {}

void AgentCommands::fail(const char* where, const std::string& message) {
    _emit(Json{{"event", "error"}, {"where", where}, {"message", message}});
}

void AgentCommands::sent(const char* what, bool ok) {
    _emit(Json{{"event", "agent-sent"}, {"what", what}, {"sent", ok}});
}

void AgentCommands::received(const Json& message) {
    const std::string type = json::string(message, "type").value_or("");
    if (type == "agent.observation") {
        // An observation without a string id is still printed but does not replace the stored one,
        // so later envelopes keep naming the last one that had an id.
        if (json::string(message, "observationId"))
            _lastObservation = message;
        _emit(Json{{"event", "observation"}, {"observation", message}});
    } else if (type == "agent.receipt") {
        _emit(Json{{"event", "receipt"}, {"receipt", message}});
    }
}

// The result tells whether the word was recognised, not whether it worked: a bad argument emits an
// error event and still returns true.
bool AgentCommands::command(const std::string& word, const std::string& argument) {
    if (word == "observe") {
        // Starts as text and is replaced only by an integer: 7 is sent as the number 7, 1.5 as the
        // string "1.5".
        Json request = argument;
        // A whole number goes as a JSON integer, anything else as the text it is.
        if (auto parsed = json::tryParse(argument); parsed && parsed->is_number_integer())
            request = *parsed;
        sent("observe", _session.send(Json{{"type", "agent.observe"}, {"request", request}}));
        return true;
    }
    if (word == "act" || word == "envelope") {
        auto action = json::tryParse(argument);
        if (!action || !action->is_object()) {
            fail(word.c_str(), "not a JSON object");
            return true;
        }
        // Runs detached, so command() can return before the envelope exists. The action is moved
        // into the coroutine, but the session is reached through this object, and both must
        // outlive the task.
        async::spawn(act(std::move(*action), word == "envelope"), "probe agent act");
        return true;
    }
    if (word == "send-envelope" || word == "send") {
        auto value = json::tryParse(argument);
        if (!value || !value->is_object()) {
            fail(word.c_str(), "not a JSON object");
            return true;
        }
        // "send" passes the object through unchanged, so it must carry its own type;
        // "send-envelope" wraps it as an agent.action.
        const Json message = word == "send" ? *value : Json{{"type", "agent.action"}, {"envelope", *value}};
        sent(word.c_str(), _session.send(message));
        return true;
    }
    if (word == "lease") {
        const auto space = argument.find(' ');
        // Splits at the first space: "abc 5" gives token "abc" and epoch 5. Without a space there
        // is no epoch, and the usage error follows.
        const auto epoch = space == std::string::npos ? std::nullopt
                                                      : json::tryParse(argument.substr(space + 1));
        if (!epoch || !epoch->is_number_integer()) {
            fail("lease", "lease TOKEN EPOCH");
            return true;
        }
        // From here on every envelope uses this lease instead of asking the server, since no
        // command clears it. The event below carries only the epoch.
        _leaseToken = argument.substr(0, space);
        _leaseEpoch = epoch->get<std::int64_t>();
        _emit(Json{{"event", "lease-set"}, {"epoch", _leaseEpoch}});
        return true;
    }
    return false;
}

QCoro::Task<AgentCommands::Json> AgentCommands::envelope(Json action) {
    std::string token;
    std::int64_t epoch = _leaseEpoch;
    // With neither a hand-set lease nor a session id, the token stays empty and the epoch keeps
    // its initial 0.
    if (_leaseToken) {
        token = *_leaseToken;
    } else if (_session.sessionId) {
        // The server's current lease of this session, read with the agent's own token.
        const std::string path =
            "/api/agent/v1/sessions/" + Api::pathSegment(*_session.sessionId) + "/lease";
        const Json lease = co_await _session.api.request("GET", path);
        token = json::string(lease, "leaseId").value_or("");
        epoch = json::integer(lease, "epoch").value_or(0);
    }
    // Read after the lease request, so an observation that arrived during that wait is the one
    // used.
    Json observation = Json::object();
    const std::string observationId =
        json::string(_lastObservation, "observationId").value_or("none");
    observation["observationId"] = observationId;
    observation["displayIndex"] = json::integer(_lastObservation, "displayIndex").value_or(0);
    observation["layoutRevision"] = json::integer(_lastObservation, "layoutRevision").value_or(0);
    // The digest is the SHA-256 of the observation id's text, as 64 hex digits, so the same id
    // gives the same value.
    observation["frameDigest"] =
        QCryptographicHash::hash(QByteArray::fromStdString(observationId), QCryptographicHash::Sha256)
            .toHex()
            .toStdString();
    // One clock reading serves both times, which keeps the deadline exactly 10,000 ms after the
    // issue time.
    const std::int64_t now = wallNowMs();
    Json out = Json::object();
    out["protocol"] = std::string(kAgentProtocol);
    out["actionId"] = freshId("act-");
    out["idempotencyKey"] = freshId("idem-");
    out["sessionId"] = _session.sessionId.value_or("");
    out["deviceId"] = _session.hostDeviceId.value_or("");
    out["leaseToken"] = token;
    out["leaseEpoch"] = epoch;
    out["policyVersion"] = 1;
    out["observation"] = std::move(observation);
    out["issuedAt"] = agentInstant(now);
    out["deadlineAt"] = agentInstant(now + 10'000);
    out["action"] = std::move(action);
    co_return out;
}

QCoro::Task<void> AgentCommands::act(Json action, bool print) {
    Json built;
    try {
        // An exception from the lease request surfaces here and becomes an error event, so nothing
        // is sent with a half-built envelope.
        built = co_await envelope(std::move(action));
    } catch (const std::exception& e) {
        fail(print ? "envelope" : "act", e.what());
        co_return;
    }
    if (print) {
        // The one place a lease id is printed: a test sends this envelope itself.
        _emit(Json{{"event", "envelope"}, {"envelope", built}});
        co_return;
    }
    sent("act", _session.send(Json{{"type", "agent.action"}, {"envelope", built}}));
}

}  // namespace zorv::probe
