// The one way to build the session screen. The shell, the screen lab, the probes and the tests
// all build it here from the same `SessionViewInputs`, so what one of them shows is what the
// others show. The screen never disposes the session.
#pragma once

#include <QWidget>

#include <functional>

#include "app/session_view.h"

namespace zorv {

struct OpenSessionScreen {
    SessionView* view = nullptr;
    // Closes the screen's topmost overlay and answers true; false when nothing was open.
    std::function<bool()> dismissControls;
    // Follows a change of the language.
    std::function<void(bool arabic)> setArabic;
};

// The screen over `inputs.session`, parented to `parent`. A model the caller parents to the
// screen goes with it, after the screen has let go of held input.
OpenSessionScreen makeOpenSessionScreen(SessionViewInputs inputs, QWidget* parent = nullptr);

}  // namespace zorv
