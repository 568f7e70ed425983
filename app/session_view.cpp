/*
 * Runs one session's window: `SessionViewState` holds what the screen should show and decides on
 * changes, and `SessionView` owns the widgets that show it. Model changes enter through
 * `_watchConnection` and touches through callbacks set on the stage. The state then emits
 * `rebuild`, which calls `refresh`; that picks the page from `route()`, copies zoom, centre and
 * modes to the stage and places keyboards and overlays. Work that waits for the host carries a
 * generation number, and a raised counter makes its late answer void. View and fill are remembered
 * per display and orientation, until the display list changes or the connection is lost.
 */
#include "app/session_view.h"

#include "app/api_exception.h"
#include "app/clock.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/preferences.h"
#include "app/session_collaboration_view.h"
#include "app/session_host.h"
#include "app/session_notices.h"
#include "app/session_toolbar.h"
#include "app/tool_panel.h"
#include "app/widgets.h"
#include "common/json.h"

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QInputMethod>
#include <QStackedWidget>
#include <QWindow>
#include <QWindowStateChangeEvent>

#include <exception>

namespace zorv {

// ---- SessionViewState ----

SessionViewState::SessionViewState(SessionViewInputs inputs, SessionView* view)
    : QObject(view), _inputs(std::move(inputs)), _session(_inputs.session), _view(view) {
    // Starting values only: `_setFill` and `_setAutoKeyboard` later change the copies here, and
    // `_inputs` keeps what the window was opened with.
    trackpad = _inputs.touchpad;
    appFullscreen = _inputs.appFullscreen;
    _fillPortrait = _inputs.fillPortrait;
    _fillLandscape = _inputs.fillLandscape;
    _autoKeyboard = _inputs.autoKeyboard;
    if (_session && !_session->host()) {
        _loadMenuPreferences();
    }
    _stageShown = _showsStage();
    if (_session) {
        // The baselines are taken before the signal is connected. Otherwise the first change from
        // a session already running would look like a new display list or a lost state, and
        // `_watchConnection` would reset the view for nothing.
        _wasConnected = _session->connected();
        _wasTerminal = _session->terminal();
        _couldSendInput = _session->canSendInput();
        _shownDisplay = _session->selectedDisplay();
        _displayNamesSeen = _session->remoteDisplayNames();
        _displayRevisionSeen = _session->remoteDisplayRevision();
        _inputResetSeen = _session->inputResetGeneration();
        _chatSeen = _session->receivedChatCount();
        _receivedSeen = _session->hasReceived();
        connect(_session, &SessionModel::changed, this, &SessionViewState::_watchConnection);
    }
    _scheduleRepaint();
    connect(qApp, &QGuiApplication::applicationStateChanged, this,
            &SessionViewState::lifecycleChanged);
    connect(qApp, &QCoreApplication::aboutToQuit, this, &SessionViewState::detached);

    // These callbacks capture a bare `this`. That holds because the controller is owned by this
    // object and is destroyed in its destructor.
    QuickMenuController::Host host;
    host.window = view;
    host.session = _session;
    host.arabic = _inputs.arabic;
    host.preferences = [this] { return menuPreferences; };
    host.keyboardOpen = [this] { return composerOpen || holdStripOpen; };
    host.hideKeyboard = [this] { _hideKeyboard(); };
    host.pauseStage = [this] {
        _touchFocusChanged();
        releaseInput();
    };
    host.ending = [this] { return ending; };
    host.endOrClose = [this] { async::spawn(endOrClose(), "session end"); };
    host.autoKeyboard = [this] { return _autoKeyboard; };
    host.setAutoKeyboard = [this](bool v) { _setAutoKeyboard(v); };
    host.onCustomize = [this] {
        // The dialog is a separate task that may outlast this object, so its two answers go
        // through a guarded pointer and are dropped when the state is gone.
        QPointer<SessionViewState> self = this;
        async::spawn(customizeQuickMenu(
                         _view, menuPreferences, _inputs.arabic, _inputs.preferences,
                         [self](SessionMenuLayout next) {
                             if (self) {
                                 self->menuPreferences = next;
                                 Q_EMIT self->rebuild();
                             }
                         },
                         [self](QString text) {
                             if (self) {
                                 self->notice(text);
                             }
                         }),
                     "customize quick tools");
    };
    host.actions = [this] { return _quickActions(); };
    host.scheduleToolbarHide = [this] { _scheduleToolbarHide(); };
    host.changed = [this] { Q_EMIT rebuild(); };
    quickMenu = std::make_unique<QuickMenuController>(host);
}

SessionViewState::~SessionViewState() {
    // The signal is cut before the menu is torn down, so a model change during that step cannot
    // call `_watchConnection` on an object being destroyed.
    if (_session) {
        disconnect(_session, nullptr, this, nullptr);
    }
    quickMenu.reset();
}

void SessionViewState::_loadMenuPreferences() {
    if (!_inputs.preferences) {
        return;
    }
    const SessionMenuLayout loaded = SessionMenuPreferences::load(*_inputs.preferences);
    // A layout the user chose meanwhile is not overwritten.
    if (SessionMenuPreferences::isDefaultInstance(menuPreferences)) {
        menuPreferences = loaded;
    }
}

// Attached video is not the only way in: a viewer whose desktop is reported as not available also
// gets the stage. Hosts and ended sessions never do.
bool SessionViewState::_showsStage() const {
    if (!_session || _session->host() || _session->terminal()) {
        return false;
    }
    return _session->videoAttached() || _session->desktopAvailable() == false;
}

QString SessionViewState::route() const {
    if (!_session) {
        return QStringLiteral("endSummary");
    }
    // The order of the tests is the rule. A host's preview comes before the test for the end, so
    // it stays even when the session is over; from "consent" on, each page assumes that the steps
    // tested above it are done. An approved host without an attached capture, for example, gets
    // "screenChoice". The names must match the keys of `_pages`, or `refresh` finds no page to
    // show.
    if (_session->host() && _session->preview()) {
        return QStringLiteral("hostPreview");
    }
    if (_showsStage()) {
        return QStringLiteral("viewerStage");
    }
    if (_session->terminal()) {
        return QStringLiteral("endSummary");
    }
    if (!_session->host()) {
        return QStringLiteral("viewerWaiting");
    }
    if (_session->consentPending()) {
        return QStringLiteral("consent");
    }
    if (!_session->approved()) {
        return QStringLiteral("invitation");
    }
    if (!_session->localCaptureAttached()) {
        return QStringLiteral("screenChoice");
    }
    return QStringLiteral("sharing");
}

QStringList SessionViewState::banners() const {
    QStringList out;
    if (!_session) {
        return out;
    }
    const bool terminal = _session->terminal();
    if (_session->reconnecting() && !terminal) {
        out << QStringLiteral("reconnect");
    }
    if (_session->lastError() && !terminal) {
        out << QStringLiteral("error");
    }
    if (!terminal && _session->callRinging()) {
        out << QStringLiteral("incomingCall");
    }
    if (!terminal && _session->callNotice()) {
        out << QStringLiteral("callNotice");
    }
    // Unlike the banners above, the two recording banners do not depend on the session still
    // running, so a recording can be dealt with after the end.
    if (_session->recordingConsentAsked()) {
        out << QStringLiteral("recordingRequest");
    }
    if (_session->recordingWaiting()) {
        out << QStringLiteral("savedRecording");
    }
    return out;
}

QCoro::Task<void> SessionViewState::act(std::function<QCoro::Task<void>()> action) {
    // The view may close while the action waits. The language is therefore copied now, and the
    // notice is shown only if the state still exists; without it the failure is dropped, not
    // thrown to the caller.
    QPointer<SessionViewState> self = this;
    const bool arabic = _inputs.arabic;
    std::optional<QString> failure;
    try {
        co_await action();
    } catch (const std::exception& e) {
        failure = errorText(e, arabic);
    } catch (...) {
        failure = errorText(std::current_exception(), arabic);
    }
    if (failure && self) {
        self->notice(*failure);
    }
}

void SessionViewState::setArabic(bool arabic) {
    _inputs.arabic = arabic;
    Q_EMIT rebuild();
}

void SessionViewState::notice(const QString& text) {
    if (_view && _view->notices()) {
        _view->notices()->show(text);
    }
}

QCoro::Task<void> SessionViewState::endOrClose() {
    // `ending` doubles as the lock: a second press while the first is still waiting does nothing,
    // so the session is not ended or closed twice.
    if (ending) {
        co_return;
    }
    QPointer<SessionViewState> self = this;
    ending = true;
    Q_EMIT rebuild();
    std::exception_ptr failure;
    try {
        if (!_session || _session->terminal()) {
            if (_inputs.onClose) {
                co_await _inputs.onClose();
            }
        } else {
            co_await _session->end();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The failure is held back until the flag is cleared. If it were thrown straight on, `ending`
    // would stay set and the button could not be used again. `onClose` may also destroy this
    // object, which is why `self` is tested first.
    if (self) {
        self->ending = false;
        Q_EMIT self->rebuild();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

// Closes one layer per call and answers whether there was one: quick menu, key menu, keyboards,
// then the side panel together with panning. With the menu and the panel both open, the first call
// closes the menu and the second the panel.
bool SessionViewState::dismissControls() {
    if (quickMenu && quickMenu->quickMenuOpen()) {
        // Through its controller, so a dialog above the menu cannot leave the flag behind.
        quickMenu->close();
        return true;
    }
    if (keyMenu.isOpen()) {
        keyMenu.close();
        return true;
    }
    if (composerOpen || holdStripOpen) {
        _hideKeyboard();
        return true;
    }
    if (sidePanelOpen || stagePan) {
        sidePanelOpen = false;
        stagePan = false;
        Q_EMIT rebuild();
        return true;
    }
    return false;
}

void SessionViewState::_hideKeyboard() {
    _touchFocusChanged();
    // Raised before `rebuild`, because the refresh that follows takes the composer and the strip
    // away, and they must hear this while they still exist.
    keyboardInvalidation.raise();
    composerOpen = false;
    holdStripOpen = false;
    Q_EMIT rebuild();
}

// Dropping the timer stops a reveal already scheduled; raising the counter voids a question the
// host has not answered yet. Both are needed, since a lookup can be in either stage.
void SessionViewState::_touchFocusChanged() {
    focusRevealTimer.reset();
    ++focusGeneration;
    focusRect.reset();
    revealedFor.reset();
}

// Packs the modes that change what a touch means into one comparable value. `inputGeneration`
// covers changes that leave the other entries alike, such as a switch to another display.
QVariantList SessionViewState::liveKey() const {
    return {inputGeneration, quickMenu && quickMenu->quickMenuOpen(), sidePanelOpen, stagePan,
            _fill(), drawing, trackpad};
}

void SessionViewState::_remoteFocus(std::optional<QPointF> at, bool deferEditable) {
    focusRevealTimer.reset();
    // The old lookup is voided before the tests below, so a new tap cancels it even when no new
    // question is asked.
    const int generation = ++focusGeneration;
    focusTapPoint = at;
    focusRect.reset();
    revealedFor.reset();
    // Only phones open the composer by themselves, and never while keys are held on the host
    // or typed on a physical keyboard here.
    if (!_session || !_phone() || _session->hasHostModifierHolds() || holdStripOpen ||
        hardwareKeys || !_session->peerEditableFocus() || !_session->canSendText()) {
        return;
    }
    run([this, at, deferEditable, generation] { return _askFocus(at, deferEditable, generation); },
        "remote focus");
}

bool SessionViewState::_focusCurrent(int generation) const {
    // A dialog or menu over the screen, a newer tap, or lost input: the answer is stale.
    return _view && focusGeneration == generation && _session && _session->canSendText() &&
           !QApplication::activeModalWidget() && !QApplication::activePopupWidget();
}

QCoro::Task<void> SessionViewState::_askFocus(std::optional<QPointF> at, bool deferEditable,
                                              int generation) {
    QPointer<SessionViewState> self = this;
    QPointer<SessionModel> session = _session;
    // Taken before the request, so that the waiting time for the answer counts towards the delay
    // below.
    const std::int64_t started = Clock::current().nowMs();
    auto asked = session->requestEditableFocus();
    const SessionModel::Json answer = co_await std::move(asked);
    if (!self || !self->_focusCurrent(generation)) {
        co_return;
    }
    const std::string kind =
        answer.is_object() ? json::string(answer, "kind").value_or("") : std::string();
    if (kind == "editable") {
        // With the automatic keyboard off, an editable field does not open the composer, but one
        // the user opened still follows the new field.
        if (!_autoKeyboard && !composerOpen) {
            protectedFocus = false;
            co_return;
        }
        SessionModel::Json bounds;
        if (answer.contains("bounds")) {
            bounds = answer["bounds"];
        }
        // A deferred reveal comes 300 ms after the question, not after the answer: an answer after
        // 120 ms waits 180 more, and one after 350 ms is shown at once. The timer's callback
        // checks the generation again, as a newer tap can fall into that wait.
        const std::int64_t left =
            deferEditable ? std::max<std::int64_t>(0, 300 - (Clock::current().nowMs() - started))
                          : 0;
        if (left == 0) {
            _revealFocus(at, bounds, generation);
        } else {
            focusRevealTimer = Clock::current().startTimer(
                left, [this, at, bounds, generation] { _revealFocus(at, bounds, generation); });
        }
    } else if (kind == "protected") {
        // A protected field closes a composer that opened for another field. The flag is kept, so
        // a composer opened by hand afterwards starts with `protectedField` set.
        if (composerOpen) {
            keyboardInvalidation.raise();
            composerOpen = false;
            protectedFocus = true;
            Q_EMIT rebuild();
        } else {
            protectedFocus = true;
        }
    } else {
        // An answer of another kind, or one that is not an object, clears the flag but leaves an
        // open composer alone.
        protectedFocus = false;
    }
}

void SessionViewState::_revealFocus(const std::optional<QPointF>& at,
                                    const SessionModel::Json& bounds, int generation) {
    if (!_focusCurrent(generation)) {
        return;
    }
    protectedFocus = false;
    focusRect.reset();
    // The tapped point, as a rectangle without size, is the fallback; bounds replace it only when
    // all four numbers are there. x 0.2, y 0.4, width 0.3 and height 0.1 give the corners (0.2,
    // 0.4) and (0.5, 0.5), and `revealFocus` then aims at (0.35, 0.45).
    if (at) {
        focusRect = QRectF(*at, QSizeF(0, 0));
    }
    if (bounds.is_object()) {
        const auto x = json::number(bounds, "x");
        const auto y = json::number(bounds, "y");
        const auto w = json::number(bounds, "width");
        const auto h = json::number(bounds, "height");
        if (x && y && w && h) {
            focusRect = QRectF(QPointF(*x, *y), QPointF(*x + *w, *y + *h));
        }
    }
    // A counter, not a flag: `updateKeyboards` compares it with the value it last handed over, so
    // a new request is noticed even when the composer is already open.
    if (_autoKeyboard) {
        ++textKeyboardRequests;
    }
    composerOpen = true;
    sidePanelOpen = false;
    Q_EMIT rebuild();
}

void SessionViewState::_scheduleRepaint() {
    repaintTimer = Clock::current().startTimer(kRepaintMs, [this] {
        // The timer fires once, so it is started again first, whether or not there is something to
        // repaint. The repaint is for text that changes with time alone, while reconnecting or
        // while an invitation code runs towards its expiry and no model signal arrives.
        _scheduleRepaint();
        if (_view && _session &&
            (_session->reconnecting() ||
             (_session->edgeFacts().codeExpires && !_session->approved()))) {
            Q_EMIT rebuild();
        }
    });
}

// Used when the user can no longer see or reach the stage. Pending focus answers are voided, held
// keys and buttons are let go, and the changed `inputGeneration` ends what was going on under the
// old one. The composer and the strip stay closed on return.
void SessionViewState::_away() {
    _touchFocusChanged();
    keyboardInvalidation.raise();
    releaseInput();
    ++inputGeneration;
    composerOpen = false;
    holdStripOpen = false;
    Q_EMIT rebuild();
}

void SessionViewState::releaseInput() {
    if (_view && _view->stage()) {
        _view->stage()->input().releaseInput();
    }
}

void SessionViewState::_clearInputState() {
    if (_view && _view->stage()) {
        _view->stage()->input().clearInputState();
    }
}

bool SessionViewState::_landscape() const {
    return _view && _view->width() > _view->height();
}

bool SessionViewState::_phone() const {
    if (!_view) {
        return false;
    }
    const QSize s = _view->size();
    // Goes by the view's size, not by the device. 650 by 900 is a phone layout at once; 1000 by
    // 500 becomes one only after a touch was seen; 800 by 700 never is.
    return s.width() < 700 || (touchSeen && std::min(s.width(), s.height()) < 600);
}

bool SessionViewState::_fill() const {
    const bool landscape = _landscape();
    // The choice for this display and orientation wins, then the preference for the orientation,
    // then the default: landscape fills on phones only, portrait does not. The key -1 stands for
    // no selected display; both places that write the map require a display, so nothing is stored
    // for that case.
    auto it = fillMemory.find(
        {_session && _session->selectedDisplay() ? *_session->selectedDisplay() : -1, landscape});
    if (it != fillMemory.end()) {
        return it->second;
    }
    if (landscape) {
        return _fillLandscape.value_or(_phone());
    }
    return _fillPortrait.value_or(false);
}

void SessionViewState::_setFill(bool fill) {
    _touchFocusChanged();
    releaseInput();
    const bool landscape = _landscape();
    // Both places are written: the memory, because `_fill` asks it first, and the preference, for
    // displays that have no entry of their own yet.
    if (_session && _session->selectedDisplay()) {
        fillMemory[{*_session->selectedDisplay(), landscape}] = fill;
    }
    (landscape ? _fillLandscape : _fillPortrait) = fill;
    // The old zoom and centre were chosen for the other scaling, so the picture starts again whole
    // and centred.
    center = QPointF(0.5, 0.5);
    zoom = 1;
    stagePan = false;
    Q_EMIT rebuild();
    if (_inputs.setSessionFit) {
        // The function is copied into the task, so saving does not depend on `_inputs` while it
        // runs; a failure to save appears as a notice, and the new fit stays in use.
        auto persist = _inputs.setSessionFit;
        async::spawn(act([persist, landscape, fill]() { return persist(landscape, fill); }),
                     "session fit");
    }
}

void SessionViewState::_toggleStagePan() {
    // Let go before the mode changes: a button pressed under the old mode would otherwise stay
    // down on the host while the finger moves the picture.
    releaseInput();
    stagePan = !stagePan;
    ++inputGeneration;
    Q_EMIT rebuild();
}

void SessionViewState::_setAutoKeyboard(bool value) {
    // Also voids a lookup under way, so an answer asked for under the old setting cannot open the
    // composer after the user turned this off.
    _touchFocusChanged();
    _autoKeyboard = value;
    Q_EMIT rebuild();
    if (_inputs.setAutoRemoteKeyboard) {
        auto persist = _inputs.setAutoRemoteKeyboard;
        async::spawn(act([persist, value]() { return persist(value); }), "auto keyboard");
    }
}

void SessionViewState::_rememberView(std::optional<int> display, std::optional<bool> landscape) {
    if (!display || !landscape) {
        return;
    }
    viewMemory[{*display, *landscape}] = View{zoom, center, cursor};
    // Freezes the fill in effect, unless one is already stored. If display 1 fills by preference
    // and the user then turns filling off on display 2, display 1 still fills on return.
    if (!fillMemory.count({*display, *landscape})) {
        fillMemory[{*display, *landscape}] =
            *landscape ? _fillLandscape.value_or(_phone()) : _fillPortrait.value_or(false);
    }
}

void SessionViewState::_restoreView(std::optional<int> display, std::optional<bool> landscape) {
    auto it = viewMemory.find({display.value_or(-1), landscape.value_or(false)});
    // A display or orientation not seen before, or forgotten after a reset, starts with the whole
    // picture, and with the cursor in the middle too.
    if (it == viewMemory.end()) {
        zoom = 1;
        center = QPointF(0.5, 0.5);
        cursor = QPointF(0.5, 0.5);
        return;
    }
    zoom = it->second.zoom;
    center = it->second.center;
    cursor = it->second.cursor;
}

void SessionViewState::stageBuilt() {
    const bool landscape = _landscape();
    // Does something only when the view has turned: the view is saved under the old orientation
    // before the one for the new orientation is loaded. It emits no `rebuild`, because it runs
    // inside `refresh`, just before the values are copied to the stage.
    if (lastLandscape && *lastLandscape != landscape) {
        const auto display = _session ? _session->selectedDisplay() : std::nullopt;
        _rememberView(display, lastLandscape);
        _restoreView(display, landscape);
        ++focusGeneration;
        ++inputGeneration;
        revealedFor.reset();
    }
    lastLandscape = landscape;
}

void SessionViewState::_watchConnection() {
    if (!_session) {
        return;
    }
    SessionModel* s = _session;
    _stageShown = _showsStage();
    const auto selected = s->selectedDisplay();
    // A first selection is not a switch, since there is no earlier view to save.
    const bool switched = _shownDisplay && _shownDisplay != selected;
    const bool lostConnection = _wasConnected && !s->connected();
    // After a new display list or a lost connection the same number may mean another display, so
    // what was remembered by number no longer holds.
    const bool reset = s->remoteDisplayRevision() != _displayRevisionSeen ||
                       s->remoteDisplayNames() != _displayNamesSeen || lostConnection;
    const bool restore = switched || (reset && _shownDisplay);
    // A plain switch from display 1 to 2 saves the view of 1 and later loads that of 2. If the
    // list changed at the same time, both maps are emptied and nothing is saved, so the view falls
    // back to whole and centred.
    if (reset) {
        viewMemory.clear();
        fillMemory.clear();
    } else if (restore) {
        _rememberView(_shownDisplay, lastLandscape);
    }
    // The baselines move on only after the comparison above; left at the old values, the next
    // signal would report the same reset again and wipe the memory once more.
    _displayNamesSeen = s->remoteDisplayNames();
    _displayRevisionSeen = s->remoteDisplayRevision();
    _shownDisplay = selected;
    const bool inputReset = s->inputResetGeneration() != _inputResetSeen;
    _inputResetSeen = s->inputResetGeneration();
    const bool lostInput = _couldSendInput && !s->canSendInput();
    const bool invalidate = restore || inputReset || lostInput;
    // From here on, nothing begun before the change may act on the new display or the new input
    // state: not a focus answer, nor a waiting reveal, nor a composition in the keyboards.
    if (invalidate) {
        _touchFocusChanged();
        protectedFocus = false;
        focusTapPoint.reset();
        keyboardInvalidation.raise();
        ++inputGeneration;
    }
    // A lost connection usually sets `invalidate` as well, so it is tested first; just one of the
    // two paths runs.
    if (lostConnection) {
        releaseInput();
    } else if (invalidate) {
        // The host already let go: forget locally, send nothing.
        _clearInputState();
    }
    _wasConnected = s->connected();
    _couldSendInput = s->canSendInput();
    bool changed = restore || inputReset;
    // The flag is cleared here, and not just hidden by `updateKeyboards`, so the composer does not
    // come back by itself once input is possible again.
    if (composerOpen && (s->terminal() || !s->canSendInput() || restore)) {
        composerOpen = false;
        changed = true;
    }
    if (holdStripOpen && (restore || !s->canHoldHostModifiers() || s->terminal())) {
        holdStripOpen = false;
        changed = true;
    }
    // Nothing a dialog offers applies to a session that ended: every one over the window goes
    // with it, once, so a question asked after the end (a recording to keep) stays.
    if (s->terminal() && !_wasTerminal) {
        _closeDialogs();
    }
    _wasTerminal = s->terminal();
    // Comes after the outgoing view was saved, because it overwrites zoom, centre and cursor.
    if (restore) {
        _restoreView(selected, lastLandscape);
    }
    // The screen follows every change in place; `changed` only says the state moved too.
    Q_UNUSED(changed);
    _watchNews();
    Q_EMIT rebuild();
}

void SessionViewState::_closeDialogs() {
    QWidget* window = _view ? _view->window() : nullptr;
    if (!window) {
        return;
    }
    // Dialogs come in two kinds: routes that are children inside this window, and separate dialog
    // windows handled by the second loop.
    for (DialogRoute* route : window->findChildren<DialogRoute*>()) {
        if (!route->isClosed()) {
            route->close();
        }
    }
    for (QWidget* top : QApplication::topLevelWidgets()) {
        // A separate dialog is matched by its parent's window, so dialogs of another window stay
        // open. Rejecting it gives the code that waits on it a "no" instead of leaving it waiting.
        auto* dialog = qobject_cast<QDialog*>(top);
        if (dialog && dialog->isVisible() && dialog->parentWidget() &&
            dialog->parentWidget()->window() == window) {
            dialog->reject();
        }
    }
}

void SessionViewState::lifecycleChanged(Qt::ApplicationState state) {
    if (!_session) {
        return;
    }
    switch (state) {
        case Qt::ApplicationActive:
            _session->retryNow();
            _session->refreshSessionCapabilities();
            break;
        case Qt::ApplicationInactive:
            // Losing focus for a moment is no reason to close the composer, but a modifier held on
            // the host would change what is typed there while the user works in another window. So
            // only held modifiers lead to `_away` here; hiding or suspending does so in any case.
            if (_session->hasHostModifierHolds() ||
                (_session->canHoldHostModifiers() &&
                 std::any_of(
                     modifierOrder().begin(), modifierOrder().end(),
                     [this](const std::string& m) { return _session->isHostModifierHeld(m); }))) {
                _away();
            }
            break;
        case Qt::ApplicationHidden:
        case Qt::ApplicationSuspended:
            _away();
            break;
    }
}

void SessionViewState::windowHidden() {
    _away();
}

void SessionViewState::detached() {
    // Only a viewer's session hears about the quit; for a host nothing is sent from here.
    if (_session && !_session->host()) {
        _session->pageClosing();
    }
}

// ---- SessionView ----

namespace {

QWidget* namedPage(const QString& name) {
    auto* page = new QWidget;
    page->setObjectName(name);
    auto* l = new QVBoxLayout(page);
    l->setContentsMargins(0, 0, 0, 0);
    return page;
}

// The stage's name for assistive technology, in the session's language.
void nameStage(QWidget* stage, bool arabic) {
    if (stage)
        stage->setAccessibleName(zorv::tr(arabic, "Remote screen", "الشاشة البعيدة"));
}

}  // namespace

SessionView::SessionView(SessionViewInputs inputs, QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("sessionView"));
    setLayoutDirection(inputs.arabic ? Qt::RightToLeft : Qt::LeftToRight);
    // The state's constructor is given this view and can already ask it for notices and the stage,
    // so the notices exist and the stage is null, not unset, before it runs.
    _notices = new NoticeHost(this);
    _stage = nullptr;
    _state = new SessionViewState(std::move(inputs), this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    _stack = new QStackedWidget;
    outer->addWidget(_stack);

    // The stage page: the stage area, then the composer and the hold strip when shown.
    QWidget* stagePage = namedPage(QStringLiteral("viewerStage"));
    stagePage->setAutoFillBackground(true);
    QPalette dark = stagePage->palette();
    dark.setColor(QPalette::Window, QColor::fromRgba(kStageBackground));
    stagePage->setPalette(dark);
    _stageColumn = qobject_cast<QVBoxLayout*>(stagePage->layout());
    _stage = new SessionStage(_state->session());
    nameStage(_stage, _state->inputs().arabic);
    _stageColumn->addWidget(_stage, 1);
    _pages[QStringLiteral("viewerStage")] = stagePage;
    _stack->addWidget(stagePage);

    // Every other page sits under the header and the banners.
    _frameColumn = new QWidget;
    _frameColumn->setObjectName(QStringLiteral("sessionFrame"));
    auto* frame = new QVBoxLayout(_frameColumn);
    frame->setContentsMargins(0, 0, 0, 0);
    _header = namedPage(QStringLiteral("sessionHeader"));
    _banners = namedPage(QStringLiteral("sessionBanners"));
    frame->addWidget(_header);
    frame->addWidget(_banners);
    // A second stack inside the frame: the header and the banners stay while the page below them
    // changes. `refresh` finds it by this object name, so the two must agree.
    auto* bodies = new QStackedWidget;
    bodies->setObjectName(QStringLiteral("sessionBody"));
    frame->addWidget(bodies, 1);
    // The same words that `route()` answers. A name missing here would leave `refresh` without a
    // widget for that route.
    for (const char* name :
         {"endSummary", "viewerWaiting", "consent", "invitation", "screenChoice", "sharing"}) {
        QWidget* page = namedPage(QString::fromLatin1(name));
        _pages[QString::fromLatin1(name)] = page;
        bodies->addWidget(page);
    }
    _stack->addWidget(_frameColumn);
    QWidget* preview = namedPage(QStringLiteral("hostPreview"));
    _pages[QStringLiteral("hostPreview")] = preview;
    _stack->addWidget(preview);

    // The host's screen choice and sharing screen (session_host_*.cpp).
    HostScreens::install(this);

    StageInput& input = _stage->input();
    SessionViewState* st = _state;
    input.touchFocusChanged = [st] { st->_touchFocusChanged(); };
    input.composerReset = [st] { st->composerReset.raise(); };
    input.remoteFocus = [st](std::optional<QPointF> at, bool deferEditable) {
        st->_remoteFocus(at, deferEditable);
    };
    // After a physical key, taps stop asking the host: this user types on a keyboard.
    input.keySent = [st] {
        st->hardwareKeys = true;
        // Voids a question already sent, so its late answer cannot open the composer under someone
        // who has begun to type on real keys.
        ++st->focusGeneration;
    };
    // Ctrl+C and Ctrl+V on the stage are the clipboard actions while one can start.
    input.clipboardShortcut = [st](bool copy) {
        st->run([st, copy] { return copy ? st->_copyFromHost() : st->_pasteFromDevice(); },
                "clipboard shortcut");
    };
    _stage->liveKey = [st] { return st->liveKey(); };
    _stage->edgeSwipeDirection = [this, st](QPointF at) -> std::optional<QPointF> {
        // With the panel or the menu open, a drag at the edge belongs to them and must not open
        // the menu again.
        if (st->sidePanelOpen || (st->quickMenu && st->quickMenu->quickMenuOpen())) {
            return std::nullopt;
        }
        return swipeDirection(at, windowMetrics());
    };
    _stage->onEdgeSwipe = [st](QPointF vector) {
        if (st->quickMenu) {
            st->quickMenu->_openQuickMenu(edgeForVector(vector));
        }
    };
    keyboardHeight = [] {
        QInputMethod* method = QGuiApplication::inputMethod();
        // A hidden keyboard counts as height 0, whatever rectangle the input method still reports.
        return method && method->isVisible() ? int(method->keyboardRectangle().height()) : 0;
    };
    windowMetrics = [this] {
        WindowMetrics metrics;
        metrics.size = QSizeF(window()->size());
        metrics.keyboardInset = keyboardHeight ? keyboardHeight() : 0;
        return metrics;
    };
    // The keyboard can move or change its height without resizing this window, so the composer's
    // lift and the grip's insets need their own trigger.
    connect(QGuiApplication::inputMethod(), &QInputMethod::keyboardRectangleChanged, this,
            &SessionView::refresh);
    connect(QGuiApplication::inputMethod(), &QInputMethod::visibleChanged, this,
            &SessionView::refresh);

    // The stage's overlays, made once: the cover, the notices, the toolbar, the floating
    // control button and the link pill.
    _cover = new PeerScreenCover(_state, stagePage);
    _stageNotices = new StageNotices(_state, stagePage);
    _toolbar = new SessionToolbar(_state, stagePage);
    _floatingControl = new ControlButton(_state, stagePage);
    _floatingControl->hide();
    _linkPill = new QFrame(stagePage);
    _linkPill->setObjectName(QStringLiteral("connectionPill"));
    _linkPill->setStyleSheet(QStringLiteral(
        "QFrame#connectionPill { background: rgba(16,22,32,0.88); border-radius: 14px; }"));
    auto* pillRow = new QHBoxLayout(_linkPill);
    pillRow->setContentsMargins(10, 5, 10, 5);
    _linkStatus = new ConnectionIndicator(true, _linkPill);
    pillRow->addWidget(_linkStatus);
    _linkPill->hide();
    _sidePanel = new SidePanel(
        _state->session(), _state->inputs().arabic,
        [st] {
            st->sidePanelOpen = false;
            Q_EMIT st->rebuild();
        },
        [st] { st->run([st] { return st->sendFile(); }, "send file"); }, stagePage);
    _sidePanel->collaboration()->files()->setActions(_state->fileActions());
    _sidePanel->hide();
    // The phone layout's hint of the quick menu, in the toolbar's place.
    _grip = new SessionMenuGrip(
        _state->menuPreferences->edge(), _state->inputs().arabic,
        [st] {
            if (st->quickMenu) {
                st->quickMenu->_openQuickMenu();
            }
        },
        false, {}, stagePage);
    _grip->hide();
    connect(_sidePanel->collaboration(), &CollaborationPanel::tabChosen, this,
            [st](int tab) { st->sidePanelTab = tab; });
    // The hover strip: a pointer over the band the toolbar shows in brings it back.
    _stage->onPointerMove = [this](QPointF at) {
        if (_state->toolbarShown()) {
            return;
        }
        if (_state->_phone()) {
            // A mouse on a phone layout: an edge band brings back the hidden grip.
            if (!_state->toolbarVisible && _stage->edgeSwipeDirection &&
                _stage->edgeSwipeDirection(_stage->mapTo(window(), at))) {
                _state->_revealToolbar();
            }
            return;
        }
        // The panel covers 340 pixels at the end side, and a pointer over it does not bring the
        // toolbar back. On a stage 1200 wide with the panel open, only the first 860 count; in a
        // right-to-left layout x is measured from the right edge, so the same test serves both.
        const double end = _state->sidePanelOpen ? _stage->width() - 340 : _stage->width();
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const double x = rtl ? _stage->width() - at.x() : at.x();
        if (at.y() < SessionToolbar::heightFor(_stage->height()) && x < end) {
            _state->_revealToolbar();
        }
    };
    _stage->onTouchSeen = [st] {
        if (!st->touchSeen) {
            st->touchSeen = true;
            Q_EMIT st->rebuild();
        }
    };
    // Screen readers reach the hidden toolbar through the stage's own action.
    _stage->showToolbarOffered = [st] { return !st->_phone() && !st->toolbarShown(); };
    _stage->showToolbar = [st] { st->_revealToolbar(); };
    // Pinches, touchpad zoom and pan and the touchpad cursor are the screen's view: kept in its
    // state, so view memory and the zoom picker see them.
    _stage->onViewChanged = [this, st] {
        // This test ends a circle: `rebuild` leads to `refresh`, which writes the same values back
        // to the stage.
        if (st->zoom == _stage->zoom && st->center == _stage->center &&
            st->cursor == _stage->cursor) {
            return;
        }
        st->zoom = _stage->zoom;
        st->center = _stage->center;
        st->cursor = _stage->cursor;
        Q_EMIT st->rebuild();
    };

    // The overlays follow the stage's own size, which its page's layout sets after ours.
    _stage->installEventFilter(this);

    _sessionHeader = new SessionHeader(_state);
    _header->layout()->addWidget(_sessionHeader);
    _bannerViews = new SessionBanners(_state, _banners);

    // Connected and run only now, because `refresh` places the overlays and the header made above.
    connect(_state, &SessionViewState::rebuild, this, &SessionView::refresh);
    refresh();
    if (_state->_showsStage()) {
        _state->_scheduleToolbarHide();
    }
}

void SessionView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Phone layout, orientation and fill all follow from the view's size, so a resize can change
    // much more than positions.
    refresh();
}

// The overlays are children of the stage page but not part of its layout, so they are placed by
// hand, in the page's coordinates. That is why positions start from the stage's geometry and not
// from zero.
void SessionView::placeOverlays() {
    QWidget* stagePage = page(QStringLiteral("viewerStage"));
    if (!stagePage || _stack->currentWidget() != stagePage) {
        _toolbar->hide();
        return;
    }
    SessionModel* s = _state->session();
    const QRect area = _stage->geometry();
    const bool phone = _state->_phone();
    const bool shown = _state->toolbarShown();
    const int height = SessionToolbar::heightFor(area.height());
    if (!phone && shown) {
        _toolbar->refresh(height, area.width());
        // Shifts the toolbar from the stage's origin to the page's. This needs `refresh` to have
        // set the position anew just before; otherwise the offset would add up with each pass.
        _toolbar->move(_toolbar->x() + area.left(), _toolbar->y() + area.top());
    } else {
        _toolbar->hide();
    }
    // Only the wide layout's toolbar takes room from the cover and the notices. On phones the grip
    // stands in its place, and they start at the stage's top.
    const int top = (!phone && shown) ? height : 0;
    _cover->setGeometry(area.adjusted(0, top, 0, 0));
    const bool covered = _cover->refresh();
    _stageNotices->refresh();
    if (_stageNotices->isVisibleTo(stagePage)) {
        // Phones keep them at the top, clear of the grip on a top edge; elsewhere at the bottom.
        const bool topGrip = _state->menuPreferences->edge() == SessionMenuEdge::top;
        _stageNotices->place(area.adjusted(0, top, 0, 0), phone, phone ? (topGrip ? 44 : 8) : 10);
    }
    // The control button floats at the bottom wherever the toolbar does not hold it.
    const bool floating = s && !s->canSendInput() && !_state->composerOpen && (phone || !shown);
    _floatingControl->setVisible(floating);
    if (floating) {
        _floatingControl->refresh();
        _floatingControl->adjustSize();
        const QSize size = _floatingControl->sizeHint();
        // A grip on the bottom edge needs room, so the button moves up from 12 to 48 pixels while
        // the grip shows.
        const int bottom =
            phone && shown && _state->menuPreferences->edge() == SessionMenuEdge::bottom ? 48 : 12;
        _floatingControl->setGeometry(area.left() + (area.width() - size.width()) / 2,
                                      area.bottom() - bottom - size.height(), size.width(),
                                      size.height());
        _floatingControl->raise();
    }
    // Stands in for the link status while the toolbar is away, and only when there is something to
    // say: an unknown or "good" quality shows nothing.
    const bool pill = !phone && !shown && s && s->connected() && s->connectionQuality() &&
                      *s->connectionQuality() != "good";
    _linkPill->setVisible(pill);
    if (pill) {
        _linkStatus->refresh(*s, false, _state->inputs().arabic);
        _linkPill->adjustSize();
        // 352 clears the open panel and leaves a gap of 12. On a stage 1200 wide at left 0, a pill
        // 100 wide sits at x 1091 without the panel (1199 - 8 - 100) and at 747 with it.
        const int endGap = _state->sidePanelOpen ? 352 : 8;
        const bool rtl = layoutDirection() == Qt::RightToLeft;
        const int x = rtl ? area.left() + endGap : area.right() - endGap - _linkPill->width();
        _linkPill->move(x, area.top() + 12);
        _linkPill->raise();
    }
    if (covered) {
        _cover->stackUnder(_stageNotices);
    }
    // The grip: in the phone layout it fades in and out with the toolbar's rule, clear of the
    // system's edge gestures; going or gone it takes no pointer.
    const bool gripPlaced = phone && !_state->sidePanelOpen &&
                            !(_state->quickMenu && _state->quickMenu->quickMenuOpen());
    if (gripPlaced) {
        _grip->setEdge(_state->menuPreferences->edge());
        _grip->setAttention(s && (s->receivedChatCount() > 0 || s->hasReceived()));
        _grip->setInsets(gripInsets(windowMetrics()));
        _grip->place(area);
        _grip->raise();
        _grip->setShown(shown);
    } else {
        _grip->hide();
        _grip->setShown(false);
    }
    _sidePanel->setVisible(_state->sidePanelOpen);
    if (_state->sidePanelOpen) {
        const QRect place =
            SidePanel::placement(area.size(), phone, layoutDirection() == Qt::RightToLeft);
        _sidePanel->setGeometry(place.translated(area.topLeft()));
        _sidePanel->collaboration()->setTab(_state->sidePanelTab);
        _sidePanel->collaboration()->refresh(_state->sendingFile);
        // Raised after the other overlays, so the open panel lies above the pill and the control
        // button.
        _sidePanel->raise();
        // Messages that arrive while the panel shows are read.
        if (s && s->receivedChatCount() > 0) {
            // Done after this pass, not within it, so a change signal from the model cannot start
            // another refresh while the overlays are half placed. The guarded pointer covers a
            // model that is gone by then.
            QPointer<SessionModel> model = s;
            QMetaObject::invokeMethod(
                this,
                [model] {
                    if (model) {
                        model->clearReceivedChatCount();
                    }
                },
                Qt::QueuedConnection);
        }
    }
    // The toolbar floats over the picture: showing or hiding it never moves the remote screen,
    // so a click aimed at it lands where it was aimed.
    _stage->topInset = 0;
}

SessionView::~SessionView() {
    // The state and the stage are children and still alive in this body, so held keys and buttons
    // can still be let go on the host.
    if (_state) {
        _state->releaseInput();
    }
}

QWidget* SessionView::page(const QString& name) const {
    auto it = _pages.find(name);
    return it == _pages.end() ? nullptr : it->second;
}

QString SessionView::currentPage() const {
    return _state->route();
}

void SessionView::setArabic(bool arabic) {
    setLayoutDirection(arabic ? Qt::RightToLeft : Qt::LeftToRight);
    nameStage(_stage, arabic);
    _state->setArabic(arabic);
}

void SessionView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A minimised or hidden window lets go of everything held.
    if (window() != _watchedWindow) {
        // The view can be moved into another window, so the filter leaves the old window and
        // follows to the new one; comparing first keeps a repeated show from doing this again.
        if (_watchedWindow) {
            _watchedWindow->removeEventFilter(this);
        }
        _watchedWindow = window();
        _watchedWindow->installEventFilter(this);
    }
}

bool SessionView::eventFilter(QObject* watched, QEvent* event) {
    // The stage gets its size from its page's layout, after this view's own resize has been
    // handled. The overlays and the revealed field are therefore worked out again here with the
    // size that counts. The event itself is passed on.
    if (watched == _stage && event->type() == QEvent::Resize && _toolbar) {
        placeOverlays();
        revealFocus();
    }
    if (watched == _watchedWindow) {
        if (event->type() == QEvent::WindowStateChange && _watchedWindow->isMinimized()) {
            _state->windowHidden();
        } else if (event->type() == QEvent::Hide) {
            _state->windowHidden();
        }
    }
    return QWidget::eventFilter(watched, event);
}

void SessionView::refresh() {
    const QString route = _state->route();
    QWidget* target = page(route);
    // These two pages fill the window without header or banners; the others are shown through the
    // frame's inner stack.
    if (route == QLatin1String("viewerStage") || route == QLatin1String("hostPreview")) {
        _stack->setCurrentWidget(target);
    } else {
        _stack->setCurrentWidget(_frameColumn);
        if (auto* bodies =
                _frameColumn->findChild<QStackedWidget*>(QStringLiteral("sessionBody"))) {
            bodies->setCurrentWidget(target);
        }
    }
    const QStringList banners = _state->banners();
    if (_bannerViews) {
        _bannerViews->refresh(banners);
    }
    // The words must match those of `banners()` and the object names of the slots; a slot that
    // does not exist is passed over.
    for (const char* name : {"reconnect", "error", "incomingCall", "callNotice", "recordingRequest",
                             "savedRecording"}) {
        const QString objectName = QStringLiteral("banner-") + QString::fromLatin1(name);
        if (QWidget* slot = _banners->findChild<QWidget*>(objectName)) {
            slot->setVisible(banners.contains(QString::fromLatin1(name)));
        }
    }
    if (_sessionHeader) {
        _sessionHeader->refresh();
    }
    if (route == QLatin1String("viewerStage")) {
        // Must come before the copies below: when the view has turned, it swaps zoom, centre and
        // cursor in the state, and the stage would otherwise be drawn once with the old ones.
        _state->stageBuilt();
        _stage->zoom = _state->zoom;
        _stage->center = _state->center;
        _stage->cursor = _state->cursor;
        _stage->fill = _state->_fill();
        _stage->trackpad = _state->trackpad;
        _stage->phone = _state->_phone();
        _stage->setDrawing(_state->drawing);
        _stage->input().stagePan = _state->stagePan;
        _stage->input().composerOpen = _state->composerOpen;
        _stage->showToolbarLabel =
            zorv::tr(_state->inputs().arabic, "Show toolbar", "إظهار شريط الأدوات");
        _stage->setAccessibleName(
            zorv::tr(_state->inputs().arabic, "Remote screen", "الشاشة البعيدة"));
        // What a touch does here, while it can do anything.
        SessionModel* live = _state->session();
        _stage->setAccessibleDescription(
            live && live->canSendInput() ? _state->_touchHint(_state->trackpad && !_state->drawing)
                                         : QString());
    }
    // Before the overlays, because opening or closing a keyboard changes the room left for the
    // stage; the new size then comes back through the event filter.
    updateKeyboards();
    if (_toolbar) {
        placeOverlays();
    }
    if (route == QLatin1String("viewerStage")) {
        revealFocus();
        _stage->update();
    }
}

void SessionView::revealFocus() {
    SessionViewState* st = _state;
    if (!st->composerOpen || !st->focusRect || _state->route() != QLatin1String("viewerStage")) {
        return;
    }
    const SessionViewport viewport = _stage->project();
    const QSize size = _stage->size();
    // A stage that shrinks from 400 by 800 to 400 by 450 when the keyboard opens is moved a second
    // time, but later refreshes at 400 by 450 leave the user's own panning alone. Without a frame
    // nothing is marked, so it is tried again later.
    if (!viewport.hasFrame() || st->revealedFor == size) {
        return;
    }
    // Once per stage size (the keyboard opening shrinks it); the user may pan away after.
    st->center = viewport.reveal(st->focusRect->center());
    st->revealedFor = size;
    // Written to the stage as well as to the state, because this can run from the event filter,
    // without a refresh that would copy it.
    _stage->center = st->center;
    _stage->update();
}

void SessionView::updateKeyboards() {
    SessionModel* session = _state->session();
    // The flag alone is not enough: it says what the user wants, and the session decides whether
    // text can be sent right now.
    const bool showComposer = _state->composerOpen && session && session->canSendText();
    if (showComposer && !_composer) {
        SessionTextComposer::Fields f;
        f.session = session;
        f.arabic = _state->inputs().arabic;
        f.protectedField = _state->protectedFocus;
        // The composer gets pointers to these two members, so the state has to live at least as
        // long as the composer.
        f.compositionReset = &_state->composerReset;
        f.invalidation = &_state->keyboardInvalidation;
        SessionViewState* st = _state;
        f.onFocusChanged = [st] { st->_touchFocusChanged(); };
        f.close = [st] { st->_hideKeyboard(); };
        f.releaseInput = [st] { st->releaseInput(); };
        f.afterTab = [st] { st->_remoteFocus(); };
        f.textKeyboardRequests = _state->textKeyboardRequests;
        f.preferences = _state->inputs().preferences;
        _composer = new SessionTextComposer(f);
        _composerFields = f;
        _stageColumn->addWidget(_composer);
    } else if (!showComposer && _composer) {
        // The request to close can come from the composer's own callback, so it is not deleted on
        // the spot. The pointer is cleared at once, so a later refresh makes a new composer and
        // does not use the dying one.
        _composer->deleteLater();
        _composer = nullptr;
    } else if (_composer && (_composerFields.protectedField != _state->protectedFocus ||
                             _composerFields.textKeyboardRequests !=
                                 _state->textKeyboardRequests)) {
        // Handed over only when one of the two values differs, so ordinary refreshes do not
        // disturb what is being typed.
        _composerFields.protectedField = _state->protectedFocus;
        _composerFields.textKeyboardRequests = _state->textKeyboardRequests;
        _composer->setFields(_composerFields);
    }
    // Only the composer rides on the on-screen keyboard; otherwise the keyboard covers the stage.
    const int lift = showComposer && keyboardHeight ? std::max(0, keyboardHeight()) : 0;
    // A keyboard 300 pixels high gives a bottom margin of 300: the composer sits just above it and
    // the stage shrinks, which in turn brings the focused field back into view.
    _stageColumn->setContentsMargins(0, 0, 0, lift);
    // Follows the same pattern as the composer: made on demand, removed as soon as the flag or the
    // session's permission is gone.
    const bool showStrip = _state->holdStripOpen && session && session->canHoldHostModifiers();
    if (showStrip && !_holdStrip) {
        SessionKeyboardSettings s;
        s.session = session;
        s.arabic = _state->inputs().arabic;
        s.phone = _state->_phone();
        SessionViewState* st = _state;
        s.close = [st] { st->_hideKeyboard(); };
        s.releaseInput = [st] { st->releaseInput(); };
        s.invalidation = &_state->keyboardInvalidation;
        s.preferences = _state->inputs().preferences;
        _holdStrip = new SessionKeyboard(s);
        _stageColumn->addWidget(_holdStrip);
    } else if (!showStrip && _holdStrip) {
        // Deferred for the same reason as the composer: the strip's own close button leads here.
        _holdStrip->deleteLater();
        _holdStrip = nullptr;
    }
}

}  // namespace zorv
