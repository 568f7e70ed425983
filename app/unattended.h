// The headless host-agent mode of the app: what runs instead of the window when the program is
// started with "--host-agent".
#pragma once

#include <QCoroTask>

namespace zorv {

class HostChannel;

// Asks the program for the host service's configuration and starts the `HostAgent` that serves
// it. Without one (no answer value, an error, no such method), or with one that lacks its
// server, device id or display, it asks the program to exit with "agent.exit".
QCoro::Task<void> runHostAgent(HostChannel* channel);

}  // namespace zorv
