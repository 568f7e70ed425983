// The one screen of an open session, on both sides. `SessionViewState` is its hub: it decides
// which page fills the window, owns the stage's local state (view geometry and memory, input
// bookkeeping, composer, hold strip, quick menu), reacts to every change the session announces
// and to the application's lifecycle, and offers `act` and `notice` to every session tool.
//
// Pages are named widgets kept in a stack and updated in place; later screens fill the slots.
#pragma once

#include "app/session_keyboard_view.h"
#include "app/session_menu.h"
#include "app/session_files_view.h"
#include "app/session_model.h"
#include "app/session_quick_menu.h"
#include "app/session_stage.h"
#include "app/session_tools.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <tuple>

class NoticeHost;
class QFrame;
class QLabel;
class QStackedWidget;
class QVBoxLayout;

namespace zorv {

class ClockTimer;
class Preferences;
class SessionHeader;
class SessionBanners;
class StageNotices;
class PeerScreenCover;
class SessionToolbar;
class ControlButton;
class ConnectionIndicator;
class SidePanel;

// What the shell gives the screen.
struct SessionViewInputs {
    SessionModel* session = nullptr;
    bool arabic = false;
    std::function<QCoro::Task<void>()> onClose;
    bool appFullscreen = false;
    std::function<void(bool)> setAppFullscreen;
    bool touchpad = false;
    std::function<QCoro::Task<void>(bool)> setTouchpadMode;
    std::optional<bool> fillPortrait;
    std::optional<bool> fillLandscape;
    bool autoKeyboard = true;
    std::function<QCoro::Task<void>(bool landscape, bool fill)> setSessionFit;
    std::function<QCoro::Task<void>(bool)> setAutoRemoteKeyboard;
    Preferences* preferences = nullptr;
};

class SessionView;
struct OpenSessionScreen;
OpenSessionScreen makeOpenSessionScreen(SessionViewInputs inputs, QWidget* parent);

class SessionViewState : public QObject {
    Q_OBJECT
public:
    SessionViewState(SessionViewInputs inputs, SessionView* view);
    ~SessionViewState() override;

    const SessionViewInputs& inputs() const { return _inputs; }
    SessionModel* session() const { return _session; }

    // ---- routing ----
    bool _showsStage() const;
    // The page that fills the window: "hostPreview", "viewerStage", "endSummary",
    // "viewerWaiting", "consent", "invitation", "screenChoice" or "sharing".
    QString route() const;
    // The banners that apply, in order: "reconnect", "error", "incomingCall", "callNotice",
    // "recordingRequest", "savedRecording".
    QStringList banners() const;

    // ---- helpers every tool uses ----
    QCoro::Task<void> act(std::function<QCoro::Task<void>()> action);
    void notice(const QString& text);
    QCoro::Task<void> endOrClose();
    bool dismissControls();
    // Follows a change of the language; tools opened before keep theirs until they reopen.
    void setArabic(bool arabic);
    void _hideKeyboard();
    void _touchFocusChanged();
    // Asks the host what took the focus after a tap or click at `at` (or a Tab); a text field
    // opens the composer and is kept in view, a password field marks the composer protected.
    void _remoteFocus(std::optional<QPointF> at = std::nullopt, bool deferEditable = false);
    // The configuration a gesture is tied to (see `SessionStage::liveKey`).
    QVariantList liveKey() const;
    void _away();
    void releaseInput();
    void _clearInputState();
    // Closes every dialog over the screen's window (the session ended).
    void _closeDialogs();

    // ---- geometry and view memory ----
    bool _landscape() const;
    bool _phone() const;
    bool _fill() const;
    void _setFill(bool fill);
    void _toggleStagePan();
    void _setAutoKeyboard(bool value);
    void _rememberView(std::optional<int> display, std::optional<bool> landscape);
    void _restoreView(std::optional<int> display, std::optional<bool> landscape);
    // The stage build: orientation change handling, then `lastLandscape`.
    void stageBuilt();

    // ---- tools, pickers and launchers ----
    ViewerToolScreen toolScreen() const;
    ViewerToolTaps toolTaps();
    std::vector<SessionMenuAction> _viewerTools(bool includeShortcuts = true);
    std::vector<SessionMenuAction> _quickActions();
    // Before an overlay takes over the stage: drop touch focus, let go of input, abandon
    // gestures in flight.
    void _pauseStage();
    QCoro::Task<void> chooseDisplay();
    QCoro::Task<void> chooseQuality();
    QCoro::Task<void> chooseZoom();
    QCoro::Task<void> chooseTouchMode();
    QString _touchHint(bool trackpad) const;
    QCoro::Task<void> openKeyboard();
    QCoro::Task<void> openSendKeys();
    QCoro::Task<void> browseFolder();
    QCoro::Task<void> openReport();
    QCoro::Task<void> openClipboard();
    QCoro::Task<void> _copyFromHost();
    QCoro::Task<void> _pasteFromDevice();
    QCoro::Task<void> showDiagnostics();
    void _toggleChat();
    void _toggleDraw();
    void _clearMarks();
    void _rightClick();
    void _toggleAudio();
    QCoro::Task<void> _toggleFullScreen();
    QCoro::Task<void> _saveRecording();
    QCoro::Task<void> _discardRecording();
    void _openHostHoldStrip();
    // The answers of the call and recording cards and banners, through `act`.
    void _answerCall(bool accept);
    void _answerRecording(bool allow);
    // The screen's file-sending action (the files panel's "Send a file").
    QCoro::Task<void> sendFile();
    // Incoming offers waiting for an answer; accepting one asks where to save it, through `act`.
    std::vector<SessionModel::TransferRow> _offeredFiles() const;
    void acceptOffer(SessionModel::TransferRow row);
    // The files panel's card actions, through `act`.
    FileActions fileActions();
    // Spawns a tool's coroutine for the life of the screen.
    void run(std::function<QCoro::Task<void>()> tool, const char* what);

    // ---- toolbar ----
    bool toolbarShown() const { return toolbarVisible || toolbarPinned; }
    void _scheduleToolbarHide();
    void _revealToolbar();
    void _togglePin();
    static constexpr std::int64_t kToolbarHideMs = 4000;
    bool toolbarVisible = true;
    bool toolbarPinned = false;
    std::unique_ptr<ClockTimer> toolbarHideTimer;
    bool appFullscreen = false;

    // ---- session and lifecycle ----
    void _watchConnection();
    void lifecycleChanged(Qt::ApplicationState state);
    void windowHidden();
    void detached();

    // ---- state ----
    double zoom = 1;
    QPointF center{0.5, 0.5};
    QPointF cursor{0.5, 0.5};
    bool stagePan = false;
    bool drawing = false;
    bool trackpad = false;
    bool ending = false;
    bool sidePanelOpen = false;
    int sidePanelTab = 0;
    bool sendingFile = false;
    bool composerOpen = false;
    bool holdStripOpen = false;
    bool touchSeen = false;
    bool protectedFocus = false;
    std::optional<QPointF> focusTapPoint;
    std::optional<QRectF> focusRect;     // the focused remote field, normalised
    std::optional<QSize> revealedFor;    // the stage size it was last brought into view for
    std::unique_ptr<ClockTimer> focusRevealTimer;
    bool hardwareKeys = false;
    int textKeyboardRequests = 0;
    // Banners and cards count down once a second while reconnecting or while a code runs out.
    static constexpr std::int64_t kRepaintMs = 1000;
    std::unique_ptr<ClockTimer> repaintTimer;
    int focusGeneration = 0;
    int inputGeneration = 0;
    std::optional<bool> _fillPortrait, _fillLandscape;
    bool _autoKeyboard = true;
    SessionMenuLayout menuPreferences = SessionMenuPreferences::defaults();
    CounterNotifier keyboardInvalidation;
    CounterNotifier composerReset;
    KeyMenuController keyMenu;
    std::unique_ptr<QuickMenuController> quickMenu;
    struct View {
        double zoom;
        QPointF center;
        QPointF cursor;
    };
    std::map<std::pair<int, bool>, View> viewMemory;
    std::map<std::pair<int, bool>, bool> fillMemory;
    std::optional<bool> lastLandscape;

Q_SIGNALS:
    // One rebuild of the screen.
    void rebuild();

private:
    void _scheduleRepaint();
    QCoro::Task<void> _askFocus(std::optional<QPointF> at, bool deferEditable, int generation);
    void _revealFocus(const std::optional<QPointF>& at, const SessionModel::Json& bounds,
                      int generation);
    bool _focusCurrent(int generation) const;
    void _loadMenuPreferences();
    QCoro::Task<void> _runClipboardAction(bool copy);
    void _watchNews();
    int _chatSeen = 0;
    bool _receivedSeen = false;
    bool _toolbarStageSeen = false;
    SessionViewInputs _inputs;
    QPointer<SessionModel> _session;
    QPointer<SessionView> _view;
    bool _stageShown = false;
    bool _wasConnected = false;
    bool _wasTerminal = false;
    bool _couldSendInput = false;
    int _inputResetSeen = 0;
    std::optional<int> _shownDisplay;
    int _displayRevisionSeen = 0;
    std::vector<std::string> _displayNamesSeen;
};

class SessionView : public QWidget {
    Q_OBJECT
    // Built only there, so every caller builds it with the same inputs.
    friend OpenSessionScreen makeOpenSessionScreen(SessionViewInputs inputs, QWidget* parent);
    explicit SessionView(SessionViewInputs inputs, QWidget* parent = nullptr);

public:
    ~SessionView() override;

    SessionViewState* state() const { return _state; }
    SessionStage* stage() const { return _stage; }
    // The page widget of a route name (kept for the life of the screen).
    QWidget* page(const QString& name) const;
    QString currentPage() const;
    void setArabic(bool arabic);
    // The slots later screens fill: the header and the banner column.
    QWidget* headerSlot() const { return _header; }
    QWidget* bannerSlot() const { return _banners; }
    SessionTextComposer* composer() const { return _composer; }
    SessionKeyboard* holdStrip() const { return _holdStrip; }
    NoticeHost* notices() const { return _notices; }
    SessionToolbar* toolbar() const { return _toolbar; }
    StageNotices* stageNotices() const { return _stageNotices; }
    PeerScreenCover* peerScreenCover() const { return _cover; }
    SessionHeader* sessionHeader() const { return _sessionHeader; }
    ControlButton* floatingControl() const { return _floatingControl; }
    SidePanel* sidePanel() const { return _sidePanel; }
    // The on-screen keyboard's height over the window (the input method's, unless a test gives
    // its own); the stage column is lifted by it while the composer shows.
    std::function<int()> keyboardHeight;
    // The window's safe padding and system-gesture insets (none on the desktop, unless a test
    // gives its own), with its size and the on-screen keyboard's height.
    std::function<WindowMetrics()> windowMetrics;
    // Keeps the focused remote field in view once per stage size while the composer shows.
    void revealFocus();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void refresh();
    void updateKeyboards();
    void placeOverlays();
    SessionViewState* _state;
    QStackedWidget* _stack;
    QWidget* _header;
    QWidget* _banners;
    QWidget* _frameColumn;
    QVBoxLayout* _stageColumn;
    SessionStage* _stage;
    QPointer<SessionTextComposer> _composer;
    SessionTextComposer::Fields _composerFields;
    QPointer<SessionKeyboard> _holdStrip;
    NoticeHost* _notices;
    SessionToolbar* _toolbar = nullptr;
    StageNotices* _stageNotices = nullptr;
    PeerScreenCover* _cover = nullptr;
    SessionHeader* _sessionHeader = nullptr;
    SessionBanners* _bannerViews = nullptr;
    ControlButton* _floatingControl = nullptr;
    QFrame* _linkPill = nullptr;
    ConnectionIndicator* _linkStatus = nullptr;
    SidePanel* _sidePanel = nullptr;
    SessionMenuGrip* _grip = nullptr;
    std::map<QString, QWidget*> _pages;
    QPointer<QWidget> _watchedWindow;
};

}  // namespace zorv
