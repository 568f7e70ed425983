// The headless host-agent mode of the app: what runs instead of the window when the program is
// started with "--host-agent".
#pragma once

#include <QCoroTask>

namespace zorv {

class HostChannel;

// Asks the program for the host service's configuration. Without one (no answer value, an
// error, no such method, or no channel) it asks the program to exit with "agent.exit" and
// returns. The unattended agent that serves a configuration is not part of this build yet: it
// asks the program to exit in that case too.
QCoro::Task<void> runHostAgent(HostChannel* channel);

}  // namespace zorv
