// The session screen's tools: the catalogue bound to the screen, the pickers, the launchers,
// the connection details, full screen, recordings and the toolbar's visibility timer.
#include "app/session_view.h"

#include "app/clock.h"
#include "app/labels.h"
#include "app/media_tools_native.h"
#include "app/media_tools_save.h"
#include "app/session_clipboard.h"
#include "app/session_keyboard_view.h"
#include "app/session_panels.h"
#include "app/session_pickers.h"
#include "app/session_platform.h"
#include "app/session_status.h"
#include "app/session_toolbar.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "webrtc/video_renderer.h"

#include <QBoxLayout>
#include <QPointer>

namespace zorv {

// Calls tool() before returning and hands only the resulting task to spawn, while the function
// object itself ends with this call. Pass a plain lambda that returns a task, as the callers here
// do: a lambda that is itself a coroutine would lose its captures at its first suspension.
void SessionViewState::run(std::function<QCoro::Task<void>()> tool, const char* what) {
    async::spawn(tool(), what);
}

// Copies the screen's state into a plain value, so the tool builders work from one snapshot and
// later changes reach them only through a new call.
ViewerToolScreen SessionViewState::toolScreen() const {
    ViewerToolScreen s;
    s.arabic = _inputs.arabic;
    s.appFullscreen = appFullscreen;
    s.drawing = drawing;
    s.stagePan = stagePan;
    s.sidePanelOpen = sidePanelOpen;
    s.trackpad = trackpad;
    // A phone takes the touch form from the start; another device takes it once touchSeen is set.
    s.touchForm = _phone() || touchSeen;
    // Zooming in counts as filled even with fill off: at zoom 2.0 and _fill() false this is true.
    // The setFill tap negates the same expression, so the two must change together.
    s.filled = _fill() || zoom > 1;
    s.zoom = zoom;
    return s;
}

// Binds each tool to a member of this screen. The callbacks are returned by value and can outlive
// the screen, so they hold a QPointer instead of a bare this. Plain members go through `now`,
// coroutines through `later`, and session operations through `viaAct`.
ViewerToolTaps SessionViewState::toolTaps() {
    QPointer<SessionViewState> self = this;
    // Each tap re-checks that the screen is still there.
    const auto now = [self](void (SessionViewState::*f)()) {
        return std::function<void()>([self, f] {
            if (self) {
                (self.data()->*f)();
            }
        });
    };
    // Wraps a coroutine member, started through run. The label is kept as a bare pointer, so it
    // has to be a string literal or something else that outlives the callback.
    const auto later = [self](QCoro::Task<void> (SessionViewState::*f)(), const char* what) {
        return std::function<void()>([self, f, what] {
            if (self) {
                // A raw pointer is enough here because run calls the lambda before it returns,
                // while the check just above still holds.
                SessionViewState* st = self;
                st->run([st, f] { return (st->*f)(); }, what);
            }
        });
    };
    ViewerToolTaps t;
    t.setFill = [self] {
        if (self) {
            self->_pauseStage();
            // Asks for the opposite of what toolScreen reports as filled. With fill off and zoom
            // 2.0 the stage counts as filled, so the tap calls _setFill(false).
            self->_setFill(!(self->_fill() || self->zoom > 1));
        }
    };
    t.togglePan = now(&SessionViewState::_toggleStagePan);
    t.openKeyboard = later(&SessionViewState::openKeyboard, "keyboard");
    t.copy = later(&SessionViewState::_copyFromHost, "copy from host");
    t.paste = later(&SessionViewState::_pasteFromDevice, "paste to host");
    t.requestDisplays = [self] {
        if (self && self->_session) {
            self->_session->requestDisplays();
        }
    };
    t.chooseDisplay = later(&SessionViewState::chooseDisplay, "choose display");
    t.toggleChat = now(&SessionViewState::_toggleChat);
    t.openClipboard = later(&SessionViewState::openClipboard, "clipboard tools");
    t.chooseQuality = later(&SessionViewState::chooseQuality, "choose quality");
    t.chooseZoom = later(&SessionViewState::chooseZoom, "choose zoom");
    t.chooseTouchMode = later(&SessionViewState::chooseTouchMode, "choose touch mode");
    t.rightClick = now(&SessionViewState::_rightClick);
    t.toggleDraw = now(&SessionViewState::_toggleDraw);
    t.clearMarks = now(&SessionViewState::_clearMarks);
    t.browseFolder = later(&SessionViewState::browseFolder, "browse folder");
    t.openSendKeys = later(&SessionViewState::openSendKeys, "send keys");
    t.toggleMicrophone = [self] {
        if (self && self->_session) {
            self->_session->setMicMuted(!self->_session->micMuted());
        }
    };
    // A session operation that can fail, through `act`.
    const auto viaAct = [self](QCoro::Task<void> (SessionModel::*op)(), const char* what) {
        return std::function<void()>([self, op, what] {
            // The session is looked up at the tap, not when the tools were built, so a callback
            // made earlier acts on the session the screen has now.
            if (!self || !self->_session) {
                return;
            }
            // Weak, because the step may run after the session has gone; it then finishes without
            // calling the operation.
            QPointer<SessionModel> s = self->_session;
            const std::function<QCoro::Task<void>()> step = [s, op]() -> QCoro::Task<void> {
                if (s) {
                    co_await (s.data()->*op)();
                }
            };
            SessionViewState* st = self;
            st->run([st, step] { return st->act(step); }, what);
        });
    };
    t.hangUp = viaAct(&SessionModel::hangUp, "hang up");
    t.startCall = viaAct(&SessionModel::startCall, "start call");
    t.toggleAudio = now(&SessionViewState::_toggleAudio);
    t.toggleFullScreen = later(&SessionViewState::_toggleFullScreen, "full screen");
    t.showDiagnostics = later(&SessionViewState::showDiagnostics, "connection details");
    t.openReport = later(&SessionViewState::openReport, "report");
    return t;
}

// Without a session there is nothing to describe, so the list is empty; toolScreen and toolTaps
// are then not built at all.
std::vector<SessionMenuAction> SessionViewState::_viewerTools(bool includeShortcuts) {
    if (!_session) {
        return {};
    }
    return viewerTools(*_session, toolScreen(), toolTaps(), includeShortcuts);
}

std::vector<SessionMenuAction> SessionViewState::_quickActions() {
    if (!_session) {
        return {};
    }
    return quickActions(*_session, toolScreen(), toolTaps());
}

// Quiets the stage before a picker or a change of mode: touch focus is handled first, held input
// is released, and the generation counter moves on. It emits rebuild itself, so a caller that
// changes state afterwards has to emit again, as chooseZoom does.
void SessionViewState::_pauseStage() {
    _touchFocusChanged();
    releaseInput();
    ++inputGeneration;
    Q_EMIT rebuild();
}

// ---- pickers ----

QCoro::Task<void> SessionViewState::chooseDisplay() {
    // Takes a snapshot of the display list, offers it by index, and acts on the answer only if the
    // list is unchanged when the picker closes.
    if (!_session) {
        co_return;
    }
    QPointer<SessionViewState> self = this;
    _pauseStage();
    const auto names = _session->remoteDisplayNames();
    // Taken together with the names, before the wait. Both are compared afterwards, so a new
    // announcement voids the answer even if it carries the same names.
    const int revision = _session->remoteDisplayRevision();
    std::vector<std::pair<int, QString>> options;
    for (std::size_t i = 0; i < names.size(); ++i) {
        options.emplace_back(int(i), displayLabel(names[i], _inputs.arabic));
    }
    const QString title = zorv::tr(_inputs.arabic, "Switch display", "تبديل الشاشة");
    // With no display selected this is -1, which matches no option, since the indexes start at 0.
    const int selected = _session->selectedDisplay().value_or(-1);
    QPointer<QWidget> view = _view.data();
    const auto chosen = co_await pickOption<int>(view, title, options, selected);
    // Displays announced meanwhile make the index name another screen: the answer is dropped.
    if (!self || !chosen || !self->_session ||
        self->_session->remoteDisplayRevision() != revision ||
        self->_session->remoteDisplayNames() != names) {
        co_return;
    }
    // Input is released again just before the switch, so nothing stays held on the old display
    // when the new one takes over.
    self->releaseInput();
    self->_session->switchRemoteDisplay(*chosen);
}

QCoro::Task<void> SessionViewState::chooseQuality() {
    if (!_session) {
        co_return;
    }
    // The options are keyed by the preset's own string from a fixed list, not by position. The
    // answer therefore keeps its meaning however long the picker stays open, and needs no revision
    // check like the one in chooseDisplay.
    QPointer<SessionViewState> self = this;
    std::vector<std::pair<std::string, QString>> options;
    for (const char* preset : kQualityPresets) {
        options.emplace_back(preset, qualityLabel(preset, _inputs.arabic));
    }
    const QString title = zorv::tr(_inputs.arabic, "Video quality", "جودة الفيديو");
    const std::string selected = _session->qualityPreset();
    QPointer<QWidget> view = _view.data();
    const auto chosen = co_await pickOption<std::string>(view, title, options, selected);
    if (self && chosen && self->_session) {
        self->_session->requestQuality(*chosen);
    }
}

QCoro::Task<void> SessionViewState::chooseZoom() {
    // Zoom belongs to this screen alone, so unlike the display and quality pickers this one works
    // without a session.
    QPointer<SessionViewState> self = this;
    _pauseStage();
    const bool a = _inputs.arabic;
    const std::vector<std::pair<double, QString>> options{
        {1.0, zorv::tr(a, "Fit to window", "ملاءمة النافذة")},
        {1.5, QStringLiteral("150%")},
        {2.0, QStringLiteral("200%")},
        {3.0, QStringLiteral("300%")}};
    const QString title = zorv::tr(a, "Zoom", "التكبير");
    const double selected = zoom;
    QPointer<QWidget> view = _view.data();
    const auto chosen = co_await pickOption<double>(view, title, options, selected);
    if (!self || !chosen) {
        co_return;
    }
    self->zoom = *chosen;
    // The exact comparison is sound because the value comes back unchanged from the option list.
    // Going back to fit also recentres the view: after 200% around (0.8, 0.2), choosing 1.0 sets
    // the centre to (0.5, 0.5).
    if (*chosen == 1.0) {
        self->center = QPointF(0.5, 0.5);
    }
    Q_EMIT self->rebuild();
}

// Picks one of four texts by the peer's platform and the touch mode. The Android texts leave out
// the two-finger right-click. Without a session the platform is unknown and the general text is
// used.
QString SessionViewState::_touchHint(bool pad) const {
    const bool a = _inputs.arabic;
    const bool android = _session && _session->peerPlatform() == "android";
    if (android) {
        return pad ? zorv::tr(
                         a,
                         "Slide to move the cursor, tap to click, hold and move to drag. Swipe "
                         "with two fingers to scroll and pinch to zoom.",
                         "اسحب لتحريك المؤشر، وانقر للنقر، واضغط مطولًا وحرّك للسحب. مرّر بإصبعين "
                         "للتمرير وقرّب الإصبعين للتكبير.")
                   : zorv::tr(
                         a,
                         "Tap to touch, drag to move, swipe with two fingers to scroll, and pinch "
                         "to zoom.",
                         "انقر للمس، واسحب للتحريك، ومرّر بإصبعين للتمرير، وقرّب الإصبعين للتكبير.");
    }
    return pad ? zorv::tr(
                     a,
                     "Move one finger to move the pointer. Tap to click, or hold and move to "
                     "drag. Swipe with two fingers to scroll, tap with two fingers to "
                     "right-click, or pinch to zoom.",
                     "حرّك إصبعًا واحدًا لتحريك المؤشر. انقر للنقر، أو اضغط مطولًا وحرّك للسحب. "
                     "مرّر بإصبعين للتمرير، أو انقر بإصبعين لنقرة يمنى، أو قرّب الإصبعين للتكبير.")
               : zorv::tr(a,
                          "Tap or drag on the shared screen. Swipe with two fingers to scroll, tap "
                          "with two fingers to right-click, or pinch to zoom.",
                          "انقر أو اسحب على الشاشة المشتركة. مرّر بإصبعين للتمرير، أو انقر بإصبعين "
                          "لنقرة يمنى، أو قرّب الإصبعين للتكبير.");
}

QCoro::Task<void> SessionViewState::chooseTouchMode() {
    // Changes the mode on screen first and stores the preference afterwards, so the new mode does
    // not wait for the store to finish.
    QPointer<SessionViewState> self = this;
    _pauseStage();
    const bool a = _inputs.arabic;
    const std::vector<std::pair<bool, QString>> options{
        {false, zorv::tr(a, "Direct touch", "اللمس المباشر")},
        {true, zorv::tr(a, "Touchpad", "لوحة اللمس")}};
    // Keyed by the same bool as the options, so each mode finds its own hint; a new option needs
    // an entry here too.
    const std::optional<std::map<bool, QString>> hints =
        std::map<bool, QString>{{false, _touchHint(false)}, {true, _touchHint(true)}};
    const QString title = zorv::tr(a, "Touch input mode", "وضع الإدخال باللمس");
    const bool selected = trackpad;
    QPointer<QWidget> view = _view.data();
    const auto chosen = co_await pickOption<bool>(view, title, options, selected, hints);
    if (!self || !chosen) {
        co_return;
    }
    // Paused a second time, after the answer, so that input is released while the old mode is
    // still set; only then does trackpad change.
    self->_pauseStage();
    self->trackpad = *chosen;
    self->drawing = false;
    Q_EMIT self->rebuild();
    // The setter is optional. It is copied into the step, so the call does not reach back through
    // the screen to find it.
    if (auto store = self->_inputs.setTouchpadMode) {
        const bool mode = *chosen;
        const std::function<QCoro::Task<void>()> step = [store, mode] { return store(mode); };
        co_await self->act(step);
    }
}

// ---- launchers ----

namespace {

// A modal sheet over the screen, at most 560 wide, holding what `content` builds (handed the
// sheet's close); completes when the sheet closes.
QCoro::Task<void> showSheet(QWidget* view, QString title, QString name,
                            std::function<QWidget*(std::function<void()>)> content) {
    // An empty holder goes into the panel first and is filled once the sheet is open, because the
    // content needs a close function and that needs the route.
    auto* holder = new QWidget;
    auto* layout = new QVBoxLayout(holder);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* panel = new ToolPanel(title, holder, {}, 560, 10000);
    panel->setObjectName(name);
    DialogRoute* route = ToolPanel::open(view, panel);
    // No route means no sheet: the content is not built and the caller's wait ends at once.
    if (!route) {
        co_return;
    }
    // The content may call close after the sheet has already gone; the weak pointer turns that
    // into a no-op.
    QPointer<DialogRoute> r = route;
    layout->addWidget(content([r] {
        if (r) {
            r->close();
        }
    }));
    co_await route->closed();
}

}  // namespace

QCoro::Task<void> SessionViewState::openKeyboard() {
    // Leads to one of three places: the text composer on a phone whose host takes text, a sheet of
    // special keys on a phone whose host does not, and the toolbar's key menu elsewhere.
    if (!_session || !_session->canSendInput()) {
        co_return;
    }
    QPointer<SessionViewState> self = this;
    if (holdStripOpen) {
        _hideKeyboard();
    }
    _touchFocusChanged();
    // Asking for the keyboard is asking to type here again: taps on remote text fields open the
    // composer once more, and it reveals the field last tapped.
    hardwareKeys = false;
    // Gives the composer something to reveal when only a tap is known. A tap at (0.3, 0.7) becomes
    // an empty rectangle at that point; a rectangle already known is kept, being more precise.
    if (focusTapPoint && !focusRect) {
        focusRect = QRectF(*focusTapPoint, QSizeF(0, 0));
    }
    releaseInput();
    // The stage gives up keyboard focus before any of the three keyboards opens.
    if (_view && _view->stage()) {
        _view->stage()->clearFocus();
    }
    if (_phone() && _session->canSendText()) {
        // The composer replaces the side panel; _toggleChat does the reverse and closes the
        // composer. Changing one without the other would leave both open.
        sidePanelOpen = false;
        composerOpen = true;
        Q_EMIT rebuild();
        co_return;
    }
    if (_phone()) {
        // No text input on this host: the special keys in a sheet of their own.
        SessionKeyboardSettings keys;
        keys.session = _session;
        keys.arabic = _inputs.arabic;
        keys.phone = true;
        keys.releaseInput = [self] {
            if (self) {
                self->releaseInput();
            }
        };
        keys.invalidation = &keyboardInvalidation;
        keys.preferences = _inputs.preferences;
        // Mutable because it writes the sheet's close function into its own copy of the settings;
        // `keys` in the enclosing coroutine stays without one.
        const auto content = [keys](std::function<void()> close) mutable -> QWidget* {
            keys.close = std::move(close);
            return new SessionKeyboard(keys);
        };
        const QString title = zorv::tr(_inputs.arabic, "Keyboard", "لوحة المفاتيح");
        co_await showSheet(_view, title, QStringLiteral("keyboardSheet"), content);
        co_return;
    }
    // The desktop key menu opens under the toolbar's key button after this turn of the loop.
    const std::int64_t nextTurn = 0;
    co_await async::sleep(nextTurn);
    // Everything checked at the top may have changed during the wait, so the session, its input
    // permission and the view are all tested again.
    if (!self || !self->_session || !self->_session->canSendInput() || !self->_view) {
        co_return;
    }
    // The toolbar is revealed before its button is looked up. If no button of that name is found,
    // the call ends without opening anything.
    if (!self->toolbarVisible) {
        self->_revealToolbar();
    }
    if (auto* keys = self->_view->findChild<QuickKeysButton*>(QStringLiteral("toolbar-keyboard"))) {
        // toggle would close a menu that is already open, and this command is only meant to open
        // it.
        if (!self->keyMenu.isOpen()) {
            keys->toggle();
        }
    }
}

QCoro::Task<void> SessionViewState::openSendKeys() {
    if (!_session || !_view) {
        co_return;
    }
    releaseInput();
    QPointer<SessionModel> session = _session;
    const bool arabic = _inputs.arabic;
    // Captures the session and language rather than the screen, so the sheet's content depends on
    // nothing else from this state.
    const auto content = [session, arabic](std::function<void()> close) -> QWidget* {
        return new SendKeysSheet(session, arabic, std::move(close));
    };
    const QString title =
        zorv::tr(_inputs.arabic, "Send key combinations", "إرسال مجموعات المفاتيح");
    co_await showSheet(_view, title, QStringLiteral("sendKeys"), content);
}

QCoro::Task<void> SessionViewState::browseFolder() {
    if (!_session || !_view) {
        co_return;
    }
    QPointer<SessionViewState> self = this;
    releaseInput();
    QPointer<QWidget> view = _view.data();
    QPointer<SessionModel> session = _session;
    const bool arabic = _inputs.arabic;
    const bool opened = co_await showSharedFolder(view, session, arabic);
    // The side panel opens only when the folder dialog reports success; otherwise the layout stays
    // as it was.
    if (self && opened) {
        self->sidePanelTab = 1;
        self->sidePanelOpen = true;
        Q_EMIT self->rebuild();
    }
}

QCoro::Task<void> SessionViewState::openReport() {
    if (!_session || !_view) {
        co_return;
    }
    QPointer<QWidget> view = _view.data();
    QPointer<SessionModel> session = _session;
    const bool arabic = _inputs.arabic;
    co_await showReportDialog(view, session, arabic);
}

QCoro::Task<void> SessionViewState::openClipboard() {
    if (!_session || !_view) {
        co_return;
    }
    releaseInput();
    QPointer<SessionViewState> self = this;
    QPointer<QWidget> view = _view.data();
    QPointer<SessionModel> session = _session;
    const bool arabic = _inputs.arabic;
    // Goes back through this screen's own sendFile, so a file sent from the clipboard tools obeys
    // the same one-at-a-time guard. Inside the lambda, self->sendFile is the member, not this
    // local of the same name.
    const std::function<QCoro::Task<void>()> sendFile = [self]() -> QCoro::Task<void> {
        if (self) {
            co_await self->sendFile();
        }
    };
    co_await showClipboardTools(view, session, arabic, sendFile);
}

QCoro::Task<void> SessionViewState::_copyFromHost() {
    return _runClipboardAction(true);
}

QCoro::Task<void> SessionViewState::_pasteFromDevice() {
    return _runClipboardAction(false);
}

// Shared by copy and paste, which differ only in the session call they make. Both need permission
// to send input, copying included.
QCoro::Task<void> SessionViewState::_runClipboardAction(bool copy) {
    if (!_session || !_session->canSendInput()) {
        co_return;
    }
    QPointer<SessionViewState> self = this;
    QPointer<SessionModel> session = _session;
    // One clipboard action at a time: a second tap gets a notice and starts nothing.
    if (session->clipboardActionBusy()) {
        notice(zorv::tr(_inputs.arabic, "Working with clipboard…", "جارٍ العمل على الحافظة…"));
        co_return;
    }
    releaseInput();
    std::string outcome;
    if (copy) {
        outcome = co_await session->copyToDevice();
    } else {
        outcome = co_await session->pasteToHost();
    }
    // A successful paste passes silently. Other outcomes, those of a copy included, are turned
    // into a message, provided the screen still exists.
    if (self && outcome != "pasted") {
        self->notice(clipboardActionMessage(l10nFor(self->_inputs.arabic), outcome));
    }
}

// ---- connection details ----

QCoro::Task<void> SessionViewState::showDiagnostics() {
    QPointer<SessionViewState> self = this;
    // The whole visit, from gathering the measurements to closing the panel, is one step, so it
    // stays pending in act for as long as the panel is open.
    const std::function<QCoro::Task<void>()> step = [self]() -> QCoro::Task<void> {
        if (!self || !self->_session) {
            co_return;
        }
        self->releaseInput();
        QPointer<SessionModel> session = self->_session;
        SessionModel::Json map = co_await session->mediaDiagnostics();
        // Gathering the measurements suspends, so the screen, the session and the view are tested
        // again before the panel is built.
        if (!self || !session || !self->_view) {
            co_return;
        }
        // A copy made once. The panel and its save callback both use it, so the saved report has
        // the figures the user was looking at.
        const ConnectionFacts facts = connectionFacts(*session, std::move(map));
        const bool arabic = self->_inputs.arabic;
        ToolPanel* panel =
            makeConnectionDetails(facts, session->securityCode(), arabic, [self, session, facts] {
                if (!self || !session) {
                    return;
                }
                // The requested preset is read again at each save; the measurements stay as opened.
                QPointer<QWidget> view = self->_view.data();
                const std::function<QCoro::Task<void>()> save = [session, facts,
                                                                 view]() -> QCoro::Task<void> {
                    if (!session || !view) {
                        co_return;
                    }
                    const QString name = QStringLiteral("zorv-connection.json");
                    const QByteArray bytes = connectionReport(facts, session->qualityPreset());
                    co_await saveLocalFile(view, name, bytes);
                };
                // Saving runs as a separate task, because the outer step is still waiting for the
                // panel to close.
                self->run([self, save] { return self->act(save); }, "save report");
            });
        DialogRoute* route = ToolPanel::open(self->_view, panel);
        if (route) {
            co_await route->closed();
        }
    };
    co_await act(step);
}

// ---- small tools ----

void SessionViewState::_toggleChat() {
    // The stage is paused while the old layout still stands; then the composer closes and the side
    // panel flips. Both happen with or without a session, and only the message count needs one.
    _pauseStage();
    keyboardInvalidation.raise();
    composerOpen = false;
    sidePanelOpen = !sidePanelOpen;
    if (_session) {
        _session->clearReceivedChatCount();
    }
    // Reset along with the session's count, as _watchNews compares the two. Left at 5, it would
    // make a count starting again at 1 look like nothing new.
    _chatSeen = 0;
    Q_EMIT rebuild();
}

void SessionViewState::_toggleDraw() {
    // Input is released before the mode flips, so a button or key held on the host is not left
    // down while the user draws.
    releaseInput();
    drawing = !drawing;
    if (_view && _view->stage()) {
        // Drops an unfinished stroke in either direction, so it cannot carry over into the next
        // time drawing is on.
        _view->stage()->input().clearStroke();
    }
    Q_EMIT rebuild();
}

void SessionViewState::_clearMarks() {
    if (_session) {
        _session->clearAnnotations();
    }
    Q_EMIT rebuild();
}

void SessionViewState::_rightClick() {
    if (!_session || !_session->canSendInput() || !_view || !_view->stage()) {
        return;
    }
    _touchFocusChanged();
    // Where the user last touched, else the middle of the view.
    const QPointF at = trackpad ? cursor : focusTapPoint.value_or(center);
    _view->stage()->input().click(at, 1);
}

void SessionViewState::_toggleAudio() {
    if (!_session) {
        return;
    }
    _session->setRemoteAudioMuted(!_session->remoteAudioMuted());
    Q_EMIT rebuild();
}

QCoro::Task<void> SessionViewState::_toggleFullScreen() {
    QPointer<SessionViewState> self = this;
    // The target is fixed at the tap, so the step aims for that state even if appFullscreen
    // changes before it runs.
    const bool next = !appFullscreen;
    const std::function<QCoro::Task<void>()> step = [self, next]() -> QCoro::Task<void> {
        if (!self) {
            co_return;
        }
        QPointer<QWidget> view = self->_view.data();
        co_await setAppFullscreen(view, next);
        if (!self) {
            co_return;
        }
        // Recorded only after the window call completes. If that call throws, this line is skipped
        // and the flag keeps its old value.
        self->appFullscreen = next;
        if (self->_inputs.setAppFullscreen) {
            self->_inputs.setAppFullscreen(next);
        }
        Q_EMIT self->rebuild();
    };
    co_await act(step);
}

QCoro::Task<void> SessionViewState::_saveRecording() {
    QPointer<SessionViewState> self = this;
    const std::function<QCoro::Task<void>()> step = [self]() -> QCoro::Task<void> {
        if (!self || !self->_session || !self->_view) {
            co_return;
        }
        QPointer<SessionModel> session = self->_session;
        QPointer<QWidget> view = self->_view.data();
        const QString name = QStringLiteral("zorv-session.mp4");
        // The bytes are taken before the save dialog opens, so the dialog works on its own copy of
        // the recording.
        const QByteArray bytes = session->recordingBytes();
        const bool saved = co_await saveLocalFile(view, name, bytes);
        // The recording is discarded only once the save reports success, so a cancelled or failed
        // save leaves it available for another try. Past this point only the session is needed,
        // not the screen.
        if (saved && session) {
            co_await session->discardRecording();
        }
    };
    co_await act(step);
}

QCoro::Task<void> SessionViewState::_discardRecording() {
    QPointer<SessionViewState> self = this;
    if (!_view || !_session) {
        co_return;
    }
    const bool a = _inputs.arabic;
    QPointer<QWidget> view = _view.data();
    const QString message = zorv::tr(a, "The recording will be deleted from this device.",
                                     "سيُحذف التسجيل من هذا الجهاز.");
    const QString confirm = zorv::tr(a, "Discard recording", "تجاهل التسجيل");
    const QString title = zorv::tr(a, "Discard recording?", "تجاهل التسجيل؟");
    // The question is asked outside act; only the deletion itself runs as a step.
    const bool sure = co_await confirmAction(view, message, confirm, title, true);
    if (!self || !sure || !self->_session) {
        co_return;
    }
    // Read again after the answer, since the screen may have a different session by then or none,
    // which the check above catches.
    QPointer<SessionModel> session = self->_session;
    const std::function<QCoro::Task<void>()> step = [session]() -> QCoro::Task<void> {
        if (session) {
            co_await session->discardRecording();
        }
    };
    co_await self->act(step);
}

QCoro::Task<void> SessionViewState::sendFile() {
    // The flag blocks a second send while one is under way, from the toolbar or from the clipboard
    // tools.
    if (!_session || !_view || sendingFile) {
        co_return;
    }
    QPointer<SessionViewState> self = this;
    const std::function<QCoro::Task<void>()> step = [self]() -> QCoro::Task<void> {
        if (!self) {
            co_return;
        }
        // Set and shown before the picker opens, so the screen already reflects the send while the
        // user is choosing a file.
        self->sendingFile = true;
        Q_EMIT self->rebuild();
        QPointer<QWidget> view = self->_view.data();
        QPointer<SessionModel> session = self->_session;
        // Cleared on every way out, the dialog's answer or a failure.
        struct Done {
            QPointer<SessionViewState> state;
            // Runs when the coroutine's frame unwinds, by return or by exception. The screen may
            // be gone by then, hence the weak pointer and the test.
            ~Done() {
                if (state) {
                    state->sendingFile = false;
                    Q_EMIT state->rebuild();
                }
            }
        } done{self};
        co_await offerPickedFile(view, session);
    };
    co_await act(step);
}

std::vector<SessionModel::TransferRow> SessionViewState::_offeredFiles() const {
    return _session ? offeredFiles(*_session) : std::vector<SessionModel::TransferRow>{};
}

void SessionViewState::acceptOffer(SessionModel::TransferRow row) {
    QPointer<QWidget> view = _view.data();
    QPointer<SessionModel> session = _session;
    const std::function<QCoro::Task<void>()> step = [view, session, row]() -> QCoro::Task<void> {
        // The qualifier is needed: inside the class the plain name finds this member, which hides
        // the free function.
        co_await zorv::acceptOffer(view, session, row);
    };
    run([this, step] { return act(step); }, "accept file");
}

// The file list's callbacks. They may be called after the screen has gone, so each tests its weak
// pointer before doing anything.
FileActions SessionViewState::fileActions() {
    QPointer<SessionViewState> self = this;
    FileActions actions;
    actions.accept = [self](SessionModel::TransferRow row) {
        if (self) {
            self->acceptOffer(std::move(row));
        }
    };
    actions.save = [self](std::string id) {
        if (!self) {
            return;
        }
        QPointer<SessionModel> session = self->_session;
        // The id is copied into the step and the session is held weakly, so the save depends on
        // neither the row that was tapped nor the screen.
        const std::function<QCoro::Task<void>()> step = [session, id]() -> QCoro::Task<void> {
            if (session) {
                co_await session->saveFile(id);
            }
        };
        self->run([self, step] { return self->act(step); }, "save file");
    };
    actions.copyToClipboard = [self](std::string path) {
        if (!self) {
            return;
        }
        const std::function<QCoro::Task<void>()> step = [self, path]() -> QCoro::Task<void> {
            // Needs no session, since the file is already on this device. The result can arrive
            // after the screen has closed, in which case no notice is shown.
            const bool copied = co_await SessionPlatform::writeClipboardFile(path);
            if (self) {
                const bool a = self->_inputs.arabic;
                self->notice(copied ? zorv::tr(a, "Copied to this device.", "تم النسخ إلى هذا الجهاز.")
                                    : zorv::tr(a, "Clipboard action unavailable.",
                                               "إجراء الحافظة غير متاح."));
            }
        };
        self->run([self, step] { return self->act(step); }, "copy file");
    };
    return actions;
}

void SessionViewState::_answerCall(bool accept) {
    // Held weakly, so an answer given as the session ends does nothing.
    QPointer<SessionModel> s = _session;
    const std::function<QCoro::Task<void>()> step = [s, accept]() -> QCoro::Task<void> {
        if (s) {
            co_await s->answerCall(accept);
        }
    };
    run([this, step] { return act(step); }, "answer call");
}

void SessionViewState::_answerRecording(bool allow) {
    QPointer<SessionModel> s = _session;
    const std::function<QCoro::Task<void>()> step = [s, allow]() -> QCoro::Task<void> {
        if (s) {
            co_await s->answerRecording(allow);
        }
    };
    run([this, step] { return act(step); }, "answer recording");
}

void SessionViewState::_openHostHoldStrip() {
    // Only for hosts that let modifiers be held. The strip takes the place of the key menu and the
    // composer, and openKeyboard hides it again when the user asks for the keyboard.
    if (!_session || !_session->canHoldHostModifiers()) {
        return;
    }
    keyMenu.close();
    _touchFocusChanged();
    composerOpen = false;
    holdStripOpen = true;
    Q_EMIT rebuild();
}

// ---- toolbar visibility ----

void SessionViewState::_scheduleToolbarHide() {
    // The old timer goes first, so there is at most one, and a toolbar that is pinned or has no
    // stage beneath it is left with none and stays up.
    toolbarHideTimer.reset();
    if (toolbarPinned || !_showsStage()) {
        return;
    }
    QPointer<SessionViewState> self = this;
    toolbarHideTimer = Clock::current().startTimer(kToolbarHideMs, [self] {
        // Pinning is tested again when the timer fires, not only when it starts.
        if (!self || self->toolbarPinned) {
            return;
        }
        const bool menuOpen =
            (self->quickMenu && self->quickMenu->quickMenuOpen()) || self->keyMenu.isOpen();
        // An open menu hangs from the toolbar, so hiding is put off by another full wait, and
        // again for as long as a menu is open.
        if (menuOpen) {
            // A timer may be replaced from inside its own callback.
            self->_scheduleToolbarHide();
            return;
        }
        self->toolbarVisible = false;
        Q_EMIT self->rebuild();
    });
}

void SessionViewState::_revealToolbar() {
    if (!toolbarVisible) {
        toolbarVisible = true;
        Q_EMIT rebuild();
    }
    // Runs even when the toolbar was already showing, so each reveal starts the wait afresh; only
    // a real change emits rebuild.
    _scheduleToolbarHide();
}

void SessionViewState::_togglePin() {
    toolbarPinned = !toolbarPinned;
    Q_EMIT rebuild();
    // One call serves both directions: after pinning it just drops the timer, after unpinning it
    // starts a new wait.
    _scheduleToolbarHide();
}

// Compares the session with what was seen last time and reveals the toolbar for something new: a
// chat message or a first received item while the side panel is closed, or the stage coming into
// view.
void SessionViewState::_watchNews() {
    if (!_session) {
        return;
    }
    const int chat = _session->receivedChatCount();
    const bool received = _session->hasReceived();
    // With 2 messages seen and 3 received, 3 > 2 is news; on the next call 3 > 3 is not. Received
    // items count only on the change from none to some.
    const bool news = (chat > _chatSeen) || (received && !_receivedSeen && !sidePanelOpen);
    // Both are recorded even when the side panel is open, so what arrived in plain view does not
    // bring up the toolbar once the panel closes.
    _chatSeen = chat;
    _receivedSeen = received;
    const bool stageNow = _showsStage();
    if ((news && !sidePanelOpen) || (stageNow && !_toolbarStageSeen)) {
        // Set before the reveal, which emits rebuild: if a handler led back here with the old
        // value, the stage would look new a second time.
        _toolbarStageSeen = stageNow;
        _revealToolbar();
    }
    // Covers the calls that reveal nothing. When the stage goes away this becomes false, so its
    // next appearance reveals the toolbar again.
    _toolbarStageSeen = stageNow;
}

}  // namespace zorv
