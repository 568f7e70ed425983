/*
 * Builds the session view and returns it with two callbacks that hold it through a QPointer, so
 * after the view is destroyed they do nothing and dismissControls answers false.
 */
#include "app/open_session_view.h"

#include <QPointer>

namespace zorv {

OpenSessionScreen makeOpenSessionScreen(SessionViewInputs inputs, QWidget* parent) {
    auto* view = new SessionView(std::move(inputs), parent);
    QPointer<SessionView> guard = view;
    OpenSessionScreen screen;
    screen.view = view;
    screen.dismissControls = [guard] { return guard && guard->state()->dismissControls(); };
    screen.setArabic = [guard](bool arabic) {
        if (guard)
            guard->setArabic(arabic);
    };
    return screen;
}

}  // namespace zorv
