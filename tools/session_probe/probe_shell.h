// --host-shell: the probe's own HostShell over an in-process program end that answers the shell
// rows itself ("shell.update" with {"hotkey", "tray": true}) and passes every other row on (to
// the program's Linux side with --native x11, else to a program that allows input). Every shell
// call is printed as a native-log line.
#pragma once

#include <functional>
#include <memory>

#include "common/messenger.h"
#include "app/host_channel.h"

namespace zorv::probe {

class ProbeShell {
public:
    using Forward = std::function<void(MessageBytes, ReplyCallback)>;
    using Emit = std::function<void(const nlohmann::ordered_json&)>;

    // `forward` answers the rows that are not the shell's; none: a program that allows input.
    ProbeShell(bool arabic, bool hotkey, Forward forward, Emit print);
    ~ProbeShell();

    // The program's side of the tray: "shell.stop" and "shell.panic" sent to the app.
    void send(const std::string& method);

private:
    void receive(MessageBytes message, ReplyCallback reply);

    bool _hotkey;
    Forward _forward;
    Emit _emit;
    MessengerPair _pair;
    HostChannel _channel;
};

}  // namespace zorv::probe
