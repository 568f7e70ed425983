// A scripted program and the app's host channel to it, joined by a real messenger pair whose
// deliveries go through the event loop.
#pragma once

#include "app/host_channel.h"
#include "common/messenger.h"
#include "tests/support/event_loop.h"
#include "tests/support/fake_host_program.h"

namespace zorv::test {

struct ScriptedHost {
    MessengerPair pair{eventLoopPost()};
    FakeHostProgram program{pair.programEnd()};
    HostChannel channel{pair.appEnd()};
};

}  // namespace zorv::test
