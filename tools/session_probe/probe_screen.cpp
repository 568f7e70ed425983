/*
 * Shows the app's own session widgets in a window around a given session, for a script to look at.
 * The constructor builds either the whole session screen or one component alone, the quick keys
 * button or the text composer. A lone component lacks its usual surroundings, so the constructor
 * supplies the model, the notifiers and callbacks that turn its actions into events. After that,
 * command() answers requests to list the widgets or to save a picture of the window.
 */
#include "tools/session_probe/probe_screen.h"

#include <QApplication>
#include <QBoxLayout>
#include <QTimer>

#include "app/design.h"
#include "app/open_session_view.h"
#include "app/remote_session.h"
#include "app/session_keyboard_view.h"
#include "app/session_model.h"
#include "app/session_stage.h"
#include "tools/common/screen_driver.h"

namespace zorv::probe {

using Json = nlohmann::ordered_json;

// The notifiers and the key menu controller reach the components as bare pointers, so they must
// exist before the widgets are built and outlive them.
ProbeScreen::ProbeScreen(RemoteSession* session, Shows shows, QSize size, bool arabic, Emit print)
    : _emit(std::move(print)), _invalidation(std::make_unique<CounterNotifier>()),
      _compositionReset(std::make_unique<CounterNotifier>()),
      _keyMenu(std::make_unique<KeyMenuController>()) {
    // Fonts and theme are set before any session widget is created, so the first layout already
    // measures with them.
    ZorvDesign::registerFonts();
    ZorvDesign::apply(qApp, ZorvDesign::theme(Brightness::light));
    if (arabic)
        QApplication::setLayoutDirection(Qt::RightToLeft);
    _window.setWindowTitle(QStringLiteral("zorv-session-probe"));
    // Set on the window in both cases: a widget's own direction overrides the application's, so
    // without arabic the window stays left to right even on a right-to-left system.
    _window.setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
    _window.resize(size);
    auto* layout = new QVBoxLayout(&_window);
    layout->setContentsMargins(0, 0, 0, 0);

    if (shows == Shows::screen) {
        // Created without a parent because the view that is to own it can only be built from it;
        // setParent() below hands it over.
        auto* model = new RemoteSessionModel(session);
        SessionViewInputs inputs;
        inputs.session = model;
        inputs.arabic = arabic;
        // Closing is only reported: the window stays open and the program goes on.
        inputs.onClose = [this]() -> QCoro::Task<void> {
            _emit(Json{{"event", "screen-closed"}});
            co_return;
        };
        QWidget* window = &_window;
        inputs.setAppFullscreen = [window](bool on) {
            on ? window->showFullScreen() : window->showNormal();
        };
        SessionView* view = makeOpenSessionScreen(std::move(inputs), &_window).view;
        model->setParent(view);
        layout->addWidget(view);
    } else {
        // A component alone talks to the session through a model of its own.
        _model = new RemoteSessionModel(session, &_window);
        // What the stage would let go of besides: nothing is held here but the component's keys.
        QPointer<RemoteSessionModel> model = _model;
        // Holds the model through a QPointer, so a call after the model is gone does nothing, and
        // sends only while the session accepts input.
        auto release = [model] {
            if (model && model->canSendInput())
                model->send(Json{{"type", "input.release"}});
        };
        // Builds a callback that prints its name as an event: note("after-tab") prints {"event":
        // "after-tab"}. The name is kept as a bare pointer, so pass only string literals.
        auto note = [this](const char* op) { return [this, op] { _emit(Json{{"event", op}}); }; };
        if (shows == Shows::keyMenu) {
            QuickKeysButton::Fields f;
            f.session = _model;
            f.arabic = arabic;
            f.controller = _keyMenu.get();
            f.onOpen = note("key-menu-opened");
            f.afterTab = note("after-tab");
            f.releaseInput = release;
            f.openHostHoldStrip = note("hold-strip");
            f.invalidation = _invalidation.get();
            auto* bar = new QHBoxLayout;
            auto* button = new QuickKeysButton(f);
            // The stretch pushes the button to the trailing edge: the right side normally, the
            // left side in a right-to-left layout.
            bar->addStretch(1);
            bar->addWidget(button);
            layout->addLayout(bar);
            layout->addStretch(1);
            // Open once the session can take keys, and again whenever it is closed meanwhile.
            QPointer<QuickKeysButton> guard = button;
            auto* opener = new QTimer(&_window);
            opener->setInterval(500);
            // The button is the connection's context, so Qt drops the connection if the button is
            // deleted. The first check comes 500 ms after the start.
            QObject::connect(opener, &QTimer::timeout, button, [guard, model, opener] {
                if (guard && model && model->canSendInput()) {
                    guard->toggle();
                    opener->stop();
                }
            });
            opener->start();
        } else {
            SessionTextComposer::Fields f;
            f.session = _model;
            f.arabic = arabic;
            f.compositionReset = _compositionReset.get();
            f.onFocusChanged = note("focus-changed");
            f.close = note("composer-closed");
            f.afterTab = note("after-tab");
            f.releaseInput = release;
            f.invalidation = _invalidation.get();
            // The stretch above keeps the composer at the bottom edge of the window.
            layout->addStretch(1);
            layout->addWidget(new SessionTextComposer(f));
        }
    }
    _window.show();
    _window.activateWindow();
}

ProbeScreen::~ProbeScreen() = default;

bool ProbeScreen::command(const std::string& word, const std::string& argument) {
    if (word == "dump") {
        Json out = tools::dump(&_window, true);
        // Where the remote picture is drawn, so a script can point at a spot of the host's
        // screen.
        if (auto* stage = _window.findChild<SessionStage*>(); stage && stage->isVisible()) {
            // toAlignedRect() rounds outwards to whole pixels: a frame from 10.4 to 110.6 becomes
            // x 10 with width 101. The intersection then cuts off whatever lies outside the stage,
            // and a picture entirely outside gets no entry.
            const QRect frame = stage->project().frame().toAlignedRect().intersected(stage->rect());
            if (!frame.isEmpty()) {
                // Global coordinates, so the position holds on the desktop and not just within the
                // stage.
                const QPoint at = stage->mapToGlobal(frame.topLeft());
                out["widgets"].push_back(Json{{"name", "stage-frame"},
                                              {"text", ""},
                                              {"tooltip", ""},
                                              {"enabled", true},
                                              {"x", at.x()},
                                              {"y", at.y()},
                                              {"w", frame.width()},
                                              {"h", frame.height()}});
            }
        }
        _emit(out);
        return true;
    }
    if (word == "screenshot") {
        const QString file = QString::fromStdString(argument);
        // An empty name gives saved false without taking a picture. Otherwise save() chooses the
        // image format from the file's suffix, and a failure shows only in the event, as the
        // command still returns true.
        const bool saved = !file.isEmpty() && tools::screenshot(&_window).save(file);
        _emit(Json{{"event", "screenshot"}, {"file", argument}, {"saved", saved}});
        return true;
    }
    return false;
}

}  // namespace zorv::probe
