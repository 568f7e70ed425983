/*
 * Runs an unattended agent host inside the probe and reports its state as JSON events.
 * startAgentHost() creates one long-lived AgentHost, wires the agent's callbacks to it and spawns
 * run(), which gets the device key, registers the device with the server and only then initializes
 * and configures the agent. Sessions handed over by the agent go to serve(), which prints their
 * changes and disposes of the current one when it ends.
 */
#include "tools/session_probe/probe_anytime_host.h"

#include <QPointer>

#include <memory>
#include <stdexcept>

#include "app/api.h"
#include "app/async.h"
#include "app/native.h"
#include "app/preferences.h"
#include "app/remote_session.h"
#include "app/unattended_agent.h"
#include "common/json.h"

namespace zorv::probe {

namespace {

using Json = nlohmann::ordered_json;
using Emit = std::function<void(const Json&)>;

struct AgentHost {
    AgentHostOptions options;
    Emit print;
    Api owner;
    Preferences preferences;
    std::unique_ptr<UnattendedAgent> agent;
    QPointer<RemoteSession> session;

    // Members initialize in declaration order, so options is already filled when owner reads the
    // server from it; options must stay declared first.
    AgentHost(AgentHostOptions o, Emit e)
        : options(std::move(o)), print(std::move(e)), owner(options.server) {
        owner.token = options.token;
    }

    void agentLine() {
        print(Json{{"event", "agent"},
                  {"enabled", agent->enabled()},
                  {"lastError", agent->lastError() ? Json(*agent->lastError()) : Json(nullptr)}});
    }

    void serve(RemoteSession* served) {
        session = served;
        QPointer<RemoteSession> watched(served);
        // Captures a QPointer, which turns null once the session object is destroyed, rather than
        // the raw pointer.
        auto line = [this, watched] {
            if (!watched)
                return;
            print(Json{{"event", "session"},
                      {"status", watched->status},
                      {"connected", watched->connected},
                      {"control", watched->control},
                      {"preview", watched->preview},
                      {"terminal", watched->terminal()}});
            // Only the current session is cleared and disposed, so the end of a replaced one
            // leaves its successor alone. Clearing the pointer first keeps a change signalled
            // during dispose() from disposing again.
            if (watched->terminal() && session == watched) {
                session = nullptr;
                watched->dispose();
            }
        };
        QObject::connect(served, &RemoteSession::changed, served, line);
        // Prints the starting state, and also handles a session that is already terminal when it
        // arrives.
        line();
    }
};

QCoro::Task<void> run(AgentHost* host) {
    try {
        Json which = Json::object();
        which["deviceId"] = host->options.deviceId;
        const codec::Reply key = co_await NativeHost::call("host.publicKey", std::move(which));
        // The throw lands in the catch below, so without a key nothing is registered and the agent
        // is never initialized.
        if (!key.isSuccess() || !key.value.is_object())
            throw std::runtime_error("The program gave no device key.");
        Json record = Json::object();
        record["enabled"] = true;
        record["control"] = host->options.control;
        record["reboot"] = host->options.reboot;
        record["publicKey"] = key.value;
        std::string path = "/api/unattended/" + Api::pathSegment(host->options.deviceId);
        co_await host->owner.request("PUT", std::move(path), std::move(record));
        co_await host->agent->initialize();
        // Clipboard depends on control: asking for clipboard with control off configures it as
        // false.
        const bool clipboard = host->options.control && host->options.clipboard;
        co_await host->agent->configure(true, std::nullopt, std::nullopt, std::nullopt, clipboard);
    } catch (const std::exception& e) {
        const std::string message = e.what();
        Json line = Json::object();
        line["event"] = "error";
        line["where"] = "agent";
        line["message"] = message;
        host->print(line);
    }
}

}  // namespace

void startAgentHost(AgentHostOptions options, Emit print) {
    // Lives for the rest of the process, as the agent of a running app does.
    auto* host = new AgentHost(std::move(options), std::move(print));
    // Built after the host because its callbacks capture the host pointer; the first tells the
    // agent whether a session is currently held.
    host->agent = std::make_unique<UnattendedAgent>(
        host->options.deviceId, [host] { return host->session != nullptr; },
        [host](RemoteSession* session) { host->serve(session); }, host->options.server, false,
        &host->preferences);
    // Set before run() is spawned, so the policy is in place when the agent initializes.
    if (host->options.loopback)
        host->agent->setAddressPolicy(webrtc::AddressPolicy::LoopbackOnly);
    QObject::connect(host->agent.get(), &UnattendedAgent::changed, host->agent.get(),
                     [host] { host->agentLine(); });
    async::spawn(run(host), "probe agent host");
}

}  // namespace zorv::probe
