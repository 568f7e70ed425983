#include "app/unattended.h"

#include <QtGlobal>

#include "app/host_channel.h"

namespace zorv {

QCoro::Task<void> runHostAgent(HostChannel* channel) {
    if (!channel)
        co_return;
    const codec::Reply configuration =
        co_await channel->call("host.serviceConfiguration", codec::Value::object());
    const bool configured = configuration.isSuccess() && configuration.value.is_object();
    if (configured)
        qWarning("zorv: the host agent cannot serve this configuration in this build");
    co_await channel->call("agent.exit", codec::Value::object());
}

}  // namespace zorv
