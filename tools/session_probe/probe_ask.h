// Ask to share from both ends. The asker asks one device of its workspace to share and joins
// the session its user allows; the asked device is a signed-in workspace, enrolled and on
// presence, whose inbox answers each ask from --answer (or from a command with "ask").
#pragma once

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zorv {
class RemoteSession;
}

namespace zorv::probe {

struct AskOptions {
    std::string server;
    std::optional<std::string> token;
    std::string askDevice;                      // asker: the device asked
    QString answer = QStringLiteral("allow");   // asked: allow, decline or ask
    bool busy = false;                          // asked: hears asks while "in a session"
};

class AskSide {
public:
    using Emit = std::function<void(const nlohmann::ordered_json&)>;
    // Receives the joined session (a viewer for the asker, a host for the asked device).
    using Adopt = std::function<void(RemoteSession*)>;

    AskSide(AskOptions options, Emit print, Adopt adopt);
    ~AskSide();
    void startAsker();
    void startAsked();
    // "allow ASKID" or "decline ASKID" for --answer ask; false for any other word.
    bool command(const std::string& word, const std::string& argument);

    struct State;

private:
    std::unique_ptr<State> d;
};

}  // namespace zorv::probe
