// The probe's window: the real session screen over the live session (--screen), or one
// of its keyboard components alone (--show key-menu|composer), for tests that click and type
// into it with xdotool on a real display.
#pragma once

#include <QPointer>
#include <QSize>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace zorv {
class RemoteSession;
class RemoteSessionModel;
class CounterNotifier;
class KeyMenuController;
}  // namespace zorv

namespace zorv::probe {

class ProbeScreen {
public:
    enum class Shows { screen, keyMenu, composer };
    using Emit = std::function<void(const nlohmann::ordered_json&)>;

    ProbeScreen(RemoteSession* session, Shows shows, QSize size, bool arabic, Emit print);
    ~ProbeScreen();

    // "dump" (the visible controls with their screen rectangles) and "screenshot FILE"; false
    // for any other command.
    bool command(const std::string& word, const std::string& argument);

private:
    Emit _emit;
    QWidget _window;
    QPointer<RemoteSessionModel> _model;
    std::unique_ptr<CounterNotifier> _invalidation;
    std::unique_ptr<CounterNotifier> _compositionReset;
    std::unique_ptr<KeyMenuController> _keyMenu;
};

}  // namespace zorv::probe
