// Where the shell gets the screen of its open session. The shell builds the screen only here,
// with the inputs in the order the session screen takes them, and reaches the screen's state
// only through `dismissControls`. The screen never disposes the session.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>

namespace zorv {

class RemoteSession;
class Workspace;

struct OpenSessionInputs {
    RemoteSession* session = nullptr;
    bool arabic = false;
    std::function<void()> close;
    bool appFullscreen = false;
    std::function<void(bool)> setAppFullscreen;
    bool touchpadMode = false;
    std::function<void(bool)> setTouchpadMode;
    std::optional<bool> fillPortrait;
    std::optional<bool> fillLandscape;
    bool autoRemoteKeyboard = true;
    std::function<void(bool landscape, bool value)> setSessionFit;
    std::function<void(bool)> setAutoRemoteKeyboard;
};

struct OpenSessionScreen {
    QWidget* widget = nullptr;
    // Closes the screen's topmost overlay and answers true; false when nothing was open.
    std::function<bool()> dismissControls;
    // Follows a change of the language.
    std::function<void(bool arabic)> setArabic;
};

// The screen for one live session, parented to `parent`.
OpenSessionScreen makeOpenSessionScreen(OpenSessionInputs inputs, QWidget* parent);

}  // namespace zorv
