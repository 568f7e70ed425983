/*
 * Runs the unattended agent for the host service and keeps hold of one session at a time. run
 * checks the configuration, installs the channel's two event handlers and starts the agent, which
 * hands sessions over through receive. The session turning terminal, the session-closed event and
 * stop all lead to closeSession. stop then tells the program to exit.
 */
#include "app/host_agent.h"

#include <cstdio>

#include "app/async.h"
#include "app/host_channel.h"
#include "app/native.h"
#include "app/remote_session.h"
#include "app/unattended_agent.h"
#include "common/json.h"

namespace zorv {

HostAgent::HostAgent(HostChannel* channel, codec::Value configuration, QObject* parent)
    : QObject(parent), _channel(channel), _configuration(std::move(configuration)) {}

HostAgent::~HostAgent() {
    // The channel is a plain pointer, so it must still exist when the agent is destroyed.
    if (_channel) {
        _channel->setMethodHandler("agent.stop", {});
        _channel->setMethodHandler("agent.sessionClosed", {});
    }
    if (_agent) {
        _agent->dispose();
    }
}

RemoteSession* HostAgent::session() const {
    return _session;
}

QCoro::Task<bool> HostAgent::run() {
    const auto server = json::string(_configuration, "server");
    const auto deviceId = json::string(_configuration, "deviceId");
    const auto display = json::string(_configuration, "display");
    if (!server || !deviceId || !display) {
        co_return false;
    }
    // The handlers and callbacks below can be called after this object is gone, so they capture a
    // guarded pointer and test it.
    QPointer<HostAgent> self(this);
    // Both events are answered with null once their work is done.
    _channel->setMethodHandler("agent.stop", [self](codec::Value) -> QCoro::Task<codec::Reply> {
        if (self)
            co_await self->stop();
        co_return codec::Reply::success(nullptr);
    });
    _channel->setMethodHandler("agent.sessionClosed",
                               [self](codec::Value) -> QCoro::Task<codec::Reply> {
                                   if (self)
                                       co_await self->closeSession();
                                   co_return codec::Reply::success(nullptr);
                               });
    if (_agent) {
        throw std::logic_error("the host agent's unattended agent is set once");
    }
    _agent = std::make_unique<UnattendedAgent>(
        *deviceId, [self] { return self && self->_session; },
        [self](RemoteSession* session) {
            if (self)
                self->receive(session);
        },
        *server, true);
    // Settings it cannot read leave the agent idle; the host service stops it.
    try {
        co_await _agent->initialize(*display);
    } catch (const std::exception&) {
    }
    co_return true;
}

void HostAgent::receive(RemoteSession* session) {
    _session = session;
    QPointer<HostAgent> self(this);
    QPointer<RemoteSession> watched(session);
    connect(session, &RemoteSession::changed, this, [self, watched] {
        // A late signal from an earlier session must not close the one held now, hence the
        // comparison with the watched session.
        if (self && watched && watched->terminal() && self->_session == watched)
            async::spawn(self->closeSession(), "HostAgent::closeSession");
    });
}

QCoro::Task<void> HostAgent::closeSession() {
    QPointer<RemoteSession> session = _session;
    if (!session)
        co_return;
    // Cleared before the first wait, so the event, the listener and the stop close it once.
    _session = nullptr;
    co_await session->end();
    // The session may have been deleted while its end was awaited; the guarded pointer is then
    // null.
    if (session)
        session->dispose();
    co_await NativeHost::endHostSession();
}

QCoro::Task<void> HostAgent::stop() {
    if (_stopping)
        co_return;
    // Set before the first wait, so a second stop arriving meanwhile returns at once.
    _stopping = true;
    QPointer<HostAgent> self(this);
    if (_agent)
        _agent->dispose();
    co_await closeSession();
    // closeSession suspends, and this object may be destroyed before it resumes; the members can
    // be read only after this test.
    if (!self || !_channel)
        co_return;
    co_await _channel->call("agent.exit", nullptr);
}

}  // namespace zorv
