#include "app/unattended.h"

#include <QtGlobal>
#include <cstdio>

#include "app/host_agent.h"
#include "app/host_channel.h"
#include "app/native.h"

namespace zorv {

QCoro::Task<void> runHostAgent(HostChannel* channel) {
    if (!channel)
        co_return;
    const codec::Reply configuration =
        co_await channel->call("host.serviceConfiguration", codec::Value::object());
    if (!configuration.isSuccess() || !configuration.value.is_object()) {
        co_await channel->call("agent.exit", codec::Value::object());
        co_return;
    }
    NativeHost::setChannel(channel);
    // Lives for the rest of the process: it answers the program's events from now on.
    auto* agent = new HostAgent(channel, configuration.value);
    if (!co_await agent->run()) {
        // A live agent that serves nothing would only wait to be stopped.
        std::fprintf(stderr,
                     "zorv: the host service's configuration lacks its server, device id or "
                     "display\n");
        delete agent;
        co_await channel->call("agent.exit", codec::Value::object());
    }
}

}  // namespace zorv
