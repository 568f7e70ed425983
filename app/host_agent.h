// The app's side of host-agent mode: serves anytime sessions of this device for the host
// service, one at a time, and answers the service's stop and session-closed events that the
// program forwards.
#pragma once

#include <QCoroTask>
#include <QObject>
#include <QPointer>
#include <cstdint>
#include <memory>
#include <string>

#include "common/codec.h"

namespace zorv {

class HostChannel;
class RemoteSession;
class UnattendedAgent;

class HostAgent : public QObject {
    Q_OBJECT
public:
    // How long the stop waits for the server to take its stop proof.
    static constexpr std::int64_t kStopProofMs = 6000;

    // `configuration` is the host service's answer to "host.serviceConfiguration".
    HostAgent(HostChannel* channel, codec::Value configuration, QObject* parent = nullptr);
    ~HostAgent() override;

    // False when the configuration lacks "server", "deviceId" or "display" as texts: nothing
    // runs then, and the caller ends the agent.
    QCoro::Task<bool> run();
    QCoro::Task<void> closeSession();
    // At most once: no new session, the held one closed, the stop proof (at most 6 s), then
    // "agent.exit".
    QCoro::Task<void> stop();

    bool stopping() const { return _stopping; }
    RemoteSession* session() const;
    UnattendedAgent* agent() const { return _agent.get(); }

private:
    void receive(RemoteSession* session);

    HostChannel* _channel;
    codec::Value _configuration;
    std::unique_ptr<UnattendedAgent> _agent;
    QPointer<RemoteSession> _session;
    bool _stopping = false;
};

}  // namespace zorv
