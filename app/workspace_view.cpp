// The shell's frame: what fills the window, the page shell (rail or bottom bar, top bar, busy
// bar, banners, page), the account menu, sign-out and the shared operations.
#include "app/workspace_view.h"

#include <QApplication>
#include <QBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QResizeEvent>
#include <QScrollArea>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>

#include "app/app_lock.h"
#include "app/auth_view.h"
#include "app/host_shell.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/onboarding_view.h"
#include "app/pages/home_forms.h"
#include "app/pages/devices_page.h"
#include "app/pages/home_page.h"
#include "app/pages/sessions_page.h"
#include "app/pages/settings_page.h"
#include "app/pages/team_page.h"
#include "app/remote_session.h"
#include "app/session_model.h"
#include "app/shell_dialogs.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/unattended_agent.h"
#include "app/widgets.h"
#include "app/workspace_view_parts.h"
#include "common/json.h"

namespace zorv {

namespace {

// The id is shared by Workspace::shellTab, pageName, ensurePage and makePage, so these must agree
// on its meaning. The label keeps both languages and is picked at drawing time.
struct NavItem {
    int id;
    ZorvIcon icon;
    TextPair label;
};

constexpr TextPair kHome{"Home", "الرئيسية"};
constexpr TextPair kDevices{"Devices", "الأجهزة"};
constexpr TextPair kSessions{"Sessions", "الجلسات"};
constexpr TextPair kTeam{"Team", "الفريق"};
constexpr TextPair kSettings{"Settings", "الإعدادات"};

// Ids outside 1 to 4 fall back to Home, in line with ensurePage, which turns such a tab into page
// 0.
const TextPair& pageName(int id) {
    switch (id) {
        case 1:
            return kDevices;
        case 2:
            return kSessions;
        case 3:
            return kTeam;
        case 4:
            return kSettings;
        default:
            return kHome;
    }
}

// The navigation items, built afresh at every drawing.
std::vector<NavItem> navigationItems(const Workspace& w) {
    // Home and Settings are there for everyone. Devices and Sessions need a user, and Team depends
    // on canOpenTeam alone. drawNavigation compares the resulting ids, in this order, with those
    // of the entries on screen.
    std::vector<NavItem> items{{0, ZorvIcon::home, kHome}};
    if (w.user) {
        items.push_back({1, ZorvIcon::devices, kDevices});
        items.push_back({2, ZorvIcon::history, kSessions});
    }
    if (w.canOpenTeam())
        items.push_back({3, ZorvIcon::people, kTeam});
    items.push_back({4, ZorvIcon::sliders, kSettings});
    return items;
}

}  // namespace

// ---- construction ----

WorkspaceView::WorkspaceView(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _forms(std::make_unique<HomeForms>()) {
    setObjectName(QStringLiteral("workspaceView"));
    // A replaceable function: the settings page reaches it through the view at each call, so a
    // replacement set later takes effect for a page that already exists.
    openUrl = [](const QString& url) { return openExternalUrl(url); };
    _stack = new QStackedLayout(this);
    // The loading view is made only when a start waits on the server: a signed-out start shows
    // its page at once and never lays it out.
    buildPageShell();

    // Directly connected slots run in the order of their connection, so the drawing comes before
    // the service updates below.
    connect(&workspace, &Workspace::changed, this, &WorkspaceView::redraw);
    // The background services follow every change, in this order.
    connect(&workspace, &Workspace::changed, this, &WorkspaceView::syncHostAgent);
    connect(&workspace, &Workspace::changed, this, &WorkspaceView::syncShareAsks);
    connect(&workspace, &Workspace::changed, this, &WorkspaceView::maybeStartupHostEnroll);
    connect(&HostShell::instance(), &HostShell::closeAsked, this,
            [this] { async::spawn(askEndOnClose(), "close during a session"); });
    // The signal reports later changes, so the same four steps run once by hand, in the same order
    // as the connections.
    redraw();
    syncHostAgent();
    syncShareAsks();
    maybeStartupHostEnroll();
}

// The flag goes first, so shown() is false for whatever the steps below may call back into. The
// workspace is disconnected next, to keep its changes from reaching a view that is half taken
// down.
WorkspaceView::~WorkspaceView() {
    _disposed = true;
    if (_workspace)
        disconnect(_workspace, nullptr, this, nullptr);
    if (_inbox) {
        _inbox->dispose();
        delete _inbox.data();
    }
    if (_agent)
        _agent->dispose();
    _agent.reset();
    _forms->dispose();
    if (_session) {
        // The member is cleared and the tray detached before the session is discarded, so neither
        // still points at it while it goes away.
        RemoteSession* session = _session;
        _session = nullptr;
        HostShell::instance().attach(nullptr);
        discardSession(session);
    }
}

// Tells whether the view may still act, not whether it is visible on screen. Operations test it on
// entry and again after a co_await, because the workspace can be disposed while they wait.
bool WorkspaceView::shown() const {
    return !_disposed && _workspace && !_workspace->disposed;
}

// Empty when signed out or when the record has no id. ensurePage puts it into the page key.
std::optional<std::string> WorkspaceView::currentUserId() const {
    if (!_workspace || !_workspace->user)
        return std::nullopt;
    return json::string(*_workspace->user, "id");
}

// A signed-out user and a missing field both give an empty string, so callers can pass the result
// straight to a label.
QString WorkspaceView::userText(const char* key) const {
    if (!_workspace || !_workspace->user)
        return {};
    return QString::fromStdString(json::string(*_workspace->user, key).value_or(""));
}

// Builds the fixed frame once; drawPageShell later adjusts visibility, sizes and texts. The
// content column holds top bar, busy strip, banners and bottom bar, and ensurePage puts the page
// in front of the bottom bar.
void WorkspaceView::buildPageShell() {
    _pageShell = new QWidget(this);
    _pageShell->setObjectName(QStringLiteral("pageShell"));
    // The shell lays itself out by the width it gets; what a wide layout needs never stops the
    // window from shrinking past a breakpoint.
    _pageShell->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    _pageShell->setMinimumSize(240, 240);
    // In the stack first: the stack shows it, which lays it out at once, while it is still
    // empty; what it holds is laid out once, when the window shows it.
    _stack->addWidget(_pageShell);
    auto* row = new QHBoxLayout(_pageShell);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    buildRail(_pageShell);
    row->addWidget(_rail);
    auto* column = new QWidget(_pageShell);
    _pageColumn = column;
    // The pages' notices float over the page, not over the rail beside it.
    new NoticeHost(column);
    _content = new QVBoxLayout(column);
    _content->setContentsMargins(0, 0, 0, 0);
    _content->setSpacing(0);
    buildTopBar(column);
    _content->addWidget(_topBar);
    auto* strip = new QWidget(column);
    // The strip keeps its three pixels whether or not the busy bar inside is visible, so the page
    // does not jump when work starts or ends.
    strip->setFixedHeight(3);
    auto* stripLayout = new QVBoxLayout(strip);
    stripLayout->setContentsMargins(0, 0, 0, 0);
    _busyBar = new QProgressBar(strip);
    // An empty range makes Qt draw an indeterminate bar, which fits work without a known length.
    _busyBar->setRange(0, 0);
    _busyBar->setTextVisible(false);
    _busyBar->setFixedHeight(3);
    _busyBar->setAccessibleName(QStringLiteral("busy"));
    stripLayout->addWidget(_busyBar);
    _content->addWidget(strip);
    buildBanners(column);
    // The page goes at index 4 (after top bar, strip and the banner column).
    _bottomBar = new QWidget(column);
    _bottomBar->setObjectName(QStringLiteral("bottomBar"));
    _bottomItems = new QHBoxLayout(_bottomBar);
    _bottomItems->setContentsMargins(4, 4, 4, 4);
    _bottomItems->setSpacing(0);
    _content->addWidget(_bottomBar);
    row->addWidget(column, 1);
    // Keyboard focus: rail, top bar, page.
    setTabOrder(_rail, _topBar);
}

// Creates the widgets and their handlers but leaves most texts empty. drawTopBar sets them on each
// drawing, so a language switch needs a redraw and no rebuilding.
void WorkspaceView::buildTopBar(QWidget* parent) {
    _topBar = new TopBarFrame(parent);
    _topBar->setObjectName(QStringLiteral("topBar"));
    auto* bar = new QHBoxLayout(_topBar);
    bar->setContentsMargins(16, 8, 16, 8);
    bar->setSpacing(8);
    // Two forms of the brand share this place. On a narrow window drawTopBar shows one of them by
    // width; on a wide one the rail carries the brand and both are hidden.
    _topBrand = new Brand(false, false, _topBar);
    _topMark = new Brand(true, false, _topBar);
    _teamButton = new QPushButton(_topBar);
    _teamButton->setObjectName(QStringLiteral("teamButton"));
    _teamButton->setProperty("zorvButton", QStringLiteral("text"));
    _teamButton->setMaximumWidth(320);
    connect(_teamButton, &QPushButton::clicked, this,
            [this] { async::spawn(showWorkspaces(), "workspaces dialog"); });
    bar->addWidget(_topBrand);
    bar->addWidget(_topMark);
    bar->addWidget(_teamButton);
    bar->addStretch(1);
    _language = new LanguageButton(false, [this] {
        if (!_workspace)
            return;
        Workspace::SettingsChange change;
        // Only the field being changed is filled in. The drawing follows through
        // Workspace::changed, not from this handler.
        change.arabic = !_workspace->arabic;
        async::spawn(_workspace->settings(change), "language switch");
    }, _topBar);
    bar->addWidget(_language);
    _themeButton = new QToolButton(_topBar);
    _themeButton->setObjectName(QStringLiteral("themeButton"));
    _themeButton->setAutoRaise(true);
    _themeButton->setIconSize(QSize(20, 20));
    connect(_themeButton, &QToolButton::clicked, this, [this] {
        if (!_workspace)
            return;
        Workspace::SettingsChange change;
        // Flips the theme now in use, as the design reports it.
        change.dark = !ZorvDesign::current().isDark();
        async::spawn(_workspace->settings(change), "theme switch");
    });
    bar->addWidget(_themeButton);
    _signIn = new QPushButton(_topBar);
    _signIn->setObjectName(QStringLiteral("signInButton"));
    _signIn->setProperty("zorvButton", QStringLiteral("outlined"));
    connect(_signIn, &QPushButton::clicked, this,
            [this] { async::spawn(authDialog(false), "sign-in dialog"); });
    bar->addWidget(_signIn);
    _accountButton = new QToolButton(_topBar);
    _accountButton->setObjectName(QStringLiteral("accountButton"));
    _accountButton->setAutoRaise(true);
    // The avatar, name and arrow are child widgets laid out inside the button. A tool button does
    // not count such a layout in its own size hint, which is why drawTopBar sets the size.
    auto* face = new QHBoxLayout(_accountButton);
    face->setContentsMargins(6, 2, 6, 2);
    face->setSpacing(6);
    _accountAvatar = new Avatar({}, 18, _accountButton);
    _accountName = plainLabel({}, _accountButton);
    _accountName->setMaximumWidth(140);
    // Presses on the name pass through to the button under it.
    _accountName->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* arrow = new IconView(ZorvIcon::arrowDropDown, 18,
                               [] { return ZorvDesign::current().scheme.onSurface; }, _accountButton);
    arrow->setObjectName(QStringLiteral("accountArrow"));
    face->addWidget(_accountAvatar);
    face->addWidget(_accountName);
    face->addWidget(arrow);
    connect(_accountButton, &QToolButton::clicked, this, &WorkspaceView::openAccountMenu);
    bar->addWidget(_accountButton);
}

// The two brands are for the extended and the compact rail, and drawNavigation shows one of them.
// The list scrolls between brand and signature, so a low window still reaches every entry.
void WorkspaceView::buildRail(QWidget* parent) {
    _rail = new RailFrame(parent);
    _rail->setObjectName(QStringLiteral("workspaceRail"));
    auto* column = new QVBoxLayout(_rail);
    column->setContentsMargins(12, 16, 12, 16);
    column->setSpacing(12);
    _railBrand = new Brand(false, true, _rail);
    _railBrandCompact = new Brand(true, true, _rail);
    column->addWidget(_railBrand);
    column->addWidget(_railBrandCompact, 0, Qt::AlignHCenter);
    auto* scroll = new QScrollArea(_rail);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The rail's own colour shows through the list.
    scroll->setStyleSheet(QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget "
                                         "{ background: transparent; border: none; }"));
    scroll->viewport()->setAutoFillBackground(false);
    auto* list = new QWidget(scroll);
    list->setObjectName(QStringLiteral("railList"));
    list->setAutoFillBackground(false);
    _railItems = new QVBoxLayout(list);
    _railItems->setContentsMargins(0, 0, 0, 0);
    _railItems->setSpacing(4);
    // The closing stretch keeps the entries at the top. drawNavigation inserts in front of it, at
    // count() - 1, and so relies on its staying last.
    _railItems->addStretch(1);
    scroll->setWidget(list);
    column->addWidget(scroll, 1);
    _signature = new BrenikSignature(false, _rail);
    column->addWidget(_signature);
}

// Makes the three banners and their actions once; drawBanners decides which are visible and what
// they say. Actions are addressed later by the order in which they are added here.
void WorkspaceView::buildBanners(QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* column = new QVBoxLayout(holder);
    column->setContentsMargins(16, 0, 16, 0);
    column->setSpacing(8);
    _restoreBanner = new ShellBanner(ZorvIcon::cloudOff, ZorvTone::danger, holder);
    _restoreBanner->setObjectName(QStringLiteral("restoreBanner"));
    _restoreBanner->addAction(kBannerDismiss, false, [this] {
        if (!_workspace)
            return;
        // Not announced to other listeners; the shell simply redraws.
        _workspace->restoreError.reset();
        redraw();
    });
    _twoStepBanner = new ShellBanner(ZorvIcon::verifiedUser, ZorvTone::warning, holder);
    _twoStepBanner->setObjectName(QStringLiteral("twoStepBanner"));
    _twoStepBanner->addAction(kBannerLater, false, [this] {
        if (!_workspace)
            return;
        // The dismissal is kept in the workspace, so it outlives this drawing and drawBanners
        // reads it from there.
        _workspace->twoStepBannerDismissed = true;
        redraw();
    });
    _twoStepBanner->addAction(kBannerSetUp, true,
                              [this] { async::spawn(openTwoStepSetup(), "two-step setup"); });
    _previousSessionBanner = new ShellBanner(ZorvIcon::infoOutline, ZorvTone::info, holder);
    _previousSessionBanner->setObjectName(QStringLiteral("previousSessionBanner"));
    _previousSessionBanner->addAction(kBannerEndSession, false, [this] {
        if (!_workspace || !_previousSessionId)
            return;
        // The id is copied into the work because a redraw during the call may reset or replace the
        // member.
        const std::string id = *_previousSessionId;
        QPointer<Workspace> w = _workspace;
        async::spawn(action([w, id]() -> QCoro::Task<void> {
                         if (w)
                             co_await w->endPreviousViewerSession(id);
                     }),
                     "end previous session");
    });
    // Added second, so this is action 1, the index that drawBanners uses to show or hide it.
    _previousSessionBanner->addAction(kBannerReconnect, true, [this] {
        if (!_workspace || !_previousSessionId)
            return;
        // The record is looked up at the click, so the reconnect uses the current list. If the
        // session has left the list, nothing happens.
        for (const Json& record : _workspace->connections) {
            if (json::string(record, "id") == *_previousSessionId) {
                async::spawn(reconnect(record), "reconnect");
                return;
            }
        }
    });
    column->addWidget(_restoreBanner);
    column->addWidget(_twoStepBanner);
    column->addWidget(_previousSessionBanner);
    _content->addWidget(holder);
}

// ---- drawing ----

void WorkspaceView::redraw() {
    // Derives what fills the window from the current state, and may be called at any time. The
    // order of the checks is the priority: loading, then onboarding, then an open session, then
    // the pages. Each path that draws ends by emitting drawn.
    if (!shown())
        return;
    Workspace& w = *_workspace;
    // 1. The tray and the app lock follow the open session.
    HostShell::instance().attach(_session);
    AppLock::instance().sessionOpen = _session != nullptr;
    HostShell::instance().setUnattendedEnabled(_agent && _agent->enabled());

    // 2. Loading.
    if (!w.initialized) {
        if (!_loadingView) {
            _loadingView = new LoadingState(false, this);
            _stack->addWidget(_loadingView);
        }
        setScreen(Screen::loading, _loadingView);
        Q_EMIT drawn();
        return;
    }
    // 3. Give help after onboarding.
    if (_giveHelpAfterOnboarding && !w.user)
        _giveHelpAfterOnboarding = false;
    // The flag is cleared before the timer is set, otherwise each further redraw would start
    // support again. The start waits for the next turn of the event loop, when this drawing is
    // finished, and checks that the view can still act.
    if (_giveHelpAfterOnboarding && !w.needsOnboarding() && !_session) {
        _giveHelpAfterOnboarding = false;
        QPointer<WorkspaceView> self = this;
        QTimer::singleShot(0, this, [self] {
            if (self && self->shown())
                async::spawn(self->startSupport(), "give help after onboarding");
        });
    }
    // 4. Onboarding.
    if (w.needsOnboarding()) {
        // Made once and then reused, so redraws during onboarding do not throw away the view the
        // person is working in.
        if (!_onboarding) {
            _onboarding = new OnboardingView(w, this);
            _stack->addWidget(_onboarding);
        }
        setScreen(Screen::onboarding, _onboarding);
        Q_EMIT drawn();
        return;
    }
    if (_onboarding) {
        _stack->removeWidget(_onboarding);
        _onboarding->deleteLater();
    }
    // 5. A pending sign-in answer opens the dialog once, after this drawing. One the person
    // left with Cancel is not reopened by itself ("Sign in" still opens it).
    if (!w.pendingAuth)
        _dismissedAuth.reset();
    // Several redraws can happen in one turn of the loop; _authScheduled keeps them from queuing
    // more than one opening. Comparing with _dismissedAuth holds back the answer that was left,
    // while a different pending answer still opens the dialog.
    if (w.pendingAuth && !_signInOpen && !_authScheduled && _dismissedAuth != w.pendingAuth) {
        _authScheduled = true;
        QPointer<WorkspaceView> self = this;
        QTimer::singleShot(0, this, [self] {
            if (!self)
                return;
            // The flag is cleared whatever follows, so a later redraw can schedule again. The
            // conditions are then tested anew, since the sign-in may have been opened, finished or
            // dismissed between scheduling and now.
            self->_authScheduled = false;
            if (self->shown() && self->_workspace->pendingAuth && !self->_signInOpen &&
                self->_dismissedAuth != self->_workspace->pendingAuth &&
                !self->_workspace->needsOnboarding())
                async::spawn(self->authDialog(false), "pending sign-in");
        });
    }
    // 6.-8. The open session's screen, or the page shell.
    if (_session) {
        showSessionScreen();
    } else {
        drawPageShell();
        setScreen(Screen::pages, _pageShell);
    }
    Q_EMIT drawn();
}

// Leaving the session screen destroys it, and a later return builds a new one. The stack switches
// to the new widget first, so the session view is no longer the current one when it is removed.
void WorkspaceView::setScreen(Screen screen, QWidget* widget) {
    _screen = screen;
    if (_stack->currentWidget() != widget)
        _stack->setCurrentWidget(widget);
    if (screen != Screen::session && _sessionWidget) {
        _stack->removeWidget(_sessionWidget);
        _sessionWidget->deleteLater();
        _sessionWidget = nullptr;
        _sessionScreen = {};
        _sessionScreenFor = nullptr;
    }
}

// Builds the screen when the session differs from the one it was made for, or when there is no
// screen. Other redraws pass on just the language; the remaining inputs, such as touchpad mode and
// fit, are values read once at the building.
void WorkspaceView::showSessionScreen() {
    Workspace& w = *_workspace;
    if (_sessionScreenFor != _session || !_sessionWidget) {
        if (_sessionWidget) {
            _stack->removeWidget(_sessionWidget);
            _sessionWidget->deleteLater();
        }
        QPointer<WorkspaceView> self = this;
        QPointer<Workspace> ws = _workspace;
        // The screen talks to the live session through a model that goes with the screen.
        auto* model = new RemoteSessionModel(_session);
        SessionViewInputs in;
        in.session = model;
        in.arabic = w.arabic;
        // Spawned, not awaited: closing deletes the screen that asks for it.
        in.onClose = [self]() -> QCoro::Task<void> {
            if (self)
                async::spawn(self->closeSession(), "close session");
            co_return;
        };
        in.appFullscreen = _appFullscreen;
        // The mode is remembered in the view, so a screen built later starts with it.
        in.setAppFullscreen = [self](bool on) {
            if (!self)
                return;
            self->_appFullscreen = on;
            self->redraw();
        };
        in.touchpad = w.touchpadMode;
        // These setters capture the workspace and not the view, as the setting belongs to the
        // workspace. The saving is spawned, so the task given to the screen finishes at once and
        // does not wait for it.
        in.setTouchpadMode = [ws](bool on) -> QCoro::Task<void> {
            if (ws)
                async::spawn(ws->setTouchpadMode(on), "touchpad mode");
            co_return;
        };
        in.fillPortrait = w.fillPortrait;
        in.fillLandscape = w.fillLandscape;
        in.autoKeyboard = w.autoRemoteKeyboard;
        in.setSessionFit = [ws](bool landscape, bool value) -> QCoro::Task<void> {
            if (ws)
                async::spawn(ws->setSessionFit(landscape, value), "session fit");
            co_return;
        };
        in.setAutoRemoteKeyboard = [ws](bool on) -> QCoro::Task<void> {
            if (ws)
                async::spawn(ws->setAutoRemoteKeyboard(on), "remote keyboard");
            co_return;
        };
        // The saved quick-menu layout and the pinned key combinations live with the app's
        // own preferences.
        in.preferences = &_workspace->preferences();
        _sessionScreen = makeOpenSessionScreen(std::move(in), this);
        // The model has to exist before the view, whose inputs need it. From here on the view owns
        // it and deletes it along with itself.
        model->setParent(_sessionScreen.view);
        _sessionWidget = _sessionScreen.view;
        _sessionScreenFor = _session;
        _stack->addWidget(_sessionWidget);
    } else if (_sessionScreen.setArabic) {
        _sessionScreen.setArabic(w.arabic);
    }
    _screen = Screen::session;
    _stack->setCurrentWidget(_sessionWidget);
}

// Applies the width breakpoints: at 700 the bottom bar shows, at 900 the rail at 76 pixels, at
// 1200 the extended rail at 224. The signature also needs a height of 550. The page comes last, so
// that it is laid out within a frame that is already set.
void WorkspaceView::drawPageShell() {
    const int W = width();
    const int H = height();
    const bool wide = W >= 740;
    const bool extended = W >= 1080;
    drawNavigation(wide, extended);
    _signature->setVisible(wide && extended && H >= 550);
    drawTopBar(wide);
    _busyBar->setVisible(_workspace->busy);
    drawBanners();
    ensurePage();
}

void WorkspaceView::drawNavigation(bool wide, bool extended) {
    const Workspace& w = *_workspace;
    const bool ar = w.arabic;
    const auto items = navigationItems(w);
    _rail->setVisible(wide);
    _rail->setFixedWidth(extended ? 224 : 76);
    _railBrand->setVisible(extended);
    _railBrandCompact->setVisible(!extended);
    // Rail entries, rebuilt only when the list of items changes.
    QList<int> ids;
    for (const NavItem& item : items)
        ids << item.id;
    // The ids on screen are compared with the wanted ones. Signing in without team access turns 0,
    // 4 into 0, 1, 2, 4 and rebuilds both bars; a new language or selection leaves the ids alone
    // and just updates the entries.
    QList<int> current;
    for (WorkspaceRailItem* entry : _railEntries)
        current << entry->id();
    if (ids != current) {
        // Deleted later and not at once, because the change may have started in a click on one of
        // these very entries.
        for (WorkspaceRailItem* entry : _railEntries)
            entry->deleteLater();
        _railEntries.clear();
        for (QToolButton* b : _bottomEntries)
            b->deleteLater();
        _bottomEntries.clear();
        for (const NavItem& item : items) {
            auto* entry = new WorkspaceRailItem(item.id, item.icon, _rail);
            connect(entry, &WorkspaceRailItem::chosen, this, [this, id = item.id] { selectPage(id); });
            // Goes in front of the closing stretch that buildRail added.
            _railItems->insertWidget(_railItems->count() - 1, entry);
            _railEntries << entry;
            auto* destination = new QToolButton(_bottomBar);
            destination->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
            destination->setAutoRaise(true);
            destination->setCheckable(true);
            destination->setIconSize(QSize(24, 24));
            // Shares the width equally, however narrow the window.
            destination->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            destination->setMinimumWidth(40);
            destination->setProperty("navId", item.id);
            connect(destination, &QToolButton::clicked, this, [this, id = item.id] { selectPage(id); });
            _bottomItems->addWidget(destination);
            _bottomEntries << destination;
        }
    }
    const int pageId = w.shellTab;
    // When the tab has no entry in the list, the bottom bar marks its first item, Home, while the
    // rail marks none.
    bool anySelected = false;
    for (const NavItem& item : items)
        anySelected = anySelected || item.id == pageId;
    for (int i = 0; i < int(items.size()); ++i) {
        const NavItem& item = items[std::size_t(i)];
        // One index serves items, rail entries and bottom entries, because the rebuild above fills
        // both lists in the order of the items.
        _railEntries[i]->setState(item.label.pick(ar), extended, item.id == pageId);
        QToolButton* d = _bottomEntries[i];
        d->setText(item.label.pick(ar));
        d->setAccessibleName(item.label.pick(ar));
        const bool selected = anySelected ? item.id == pageId : i == 0;
        d->setChecked(selected);
        d->setIcon(zorvIcon(item.icon,
                            selected ? ZorvDesign::current().scheme.primary
                                     : ZorvDesign::current().scheme.onSurfaceVariant,
                            24));
    }
    _bottomBar->setVisible(!wide);
}

// Fills in texts and visibility for the current width, user and language. Below 740 the brand sits
// here, as a full title from 460 and as the mark alone under that; the theme button also needs
// 460.
void WorkspaceView::drawTopBar(bool wide) {
    const Workspace& w = *_workspace;
    const bool ar = w.arabic;
    const int W = width();
    const bool signedIn = w.user.has_value();
    _topBrand->setVisible(!wide && W >= 460);
    _topMark->setVisible(!wide && W < 460);
    _teamButton->setVisible(wide && signedIn);
    const QString team = w.teamName();
    // Shortened to 300 pixels, within the button's maximum of 320, which leaves some room for its
    // padding. The tooltip and the accessible name keep the full text.
    _teamButton->setText(_teamButton->fontMetrics().elidedText(team, Qt::ElideRight, 300));
    _teamButton->setToolTip(team);
    _teamButton->setAccessibleName(team);
    // Stays off without a workspace id and while an operation is running.
    _teamButton->setEnabled(w.workspaceId.has_value() && !w.busy);
    _language->setArabic(ar);
    _themeButton->setVisible(W >= 460);
    const bool dark = ZorvDesign::current().isDark();
    // The icon shows the theme that a click leads to: a sun-like light mode icon while the theme
    // is dark, and the reverse.
    _themeButton->setIcon(zorvIcon(dark ? ZorvIcon::lightMode : ZorvIcon::darkMode,
                                   ZorvDesign::current().scheme.onSurface, 20));
    _themeButton->setToolTip(zorv::tr(ar, "Switch theme", "تبديل المظهر"));
    _themeButton->setAccessibleName(_themeButton->toolTip());
    _signIn->setVisible(!signedIn);
    _signIn->setText(zorv::tr(ar, "Sign in", "تسجيل الدخول"));
    _signIn->setEnabled(!w.busy);
    _accountButton->setVisible(signedIn);
    _accountButton->setToolTip(zorv::tr(ar, "Your account", "حسابك"));
    _accountButton->setAccessibleName(_accountButton->toolTip());
    const QString name = userText("name");
    _accountAvatar->setName(name);
    // Below 1080 the name and the arrow are hidden and the avatar stands for the account; the
    // tooltip still names the button.
    _accountName->setVisible(W >= 1080);
    _accountName->setText(_accountName->fontMetrics().elidedText(name, Qt::ElideRight, 140));
    if (auto* arrow = _accountButton->findChild<QWidget*>(QStringLiteral("accountArrow")))
        arrow->setVisible(W >= 1080);
    // The face is laid out inside the button; the button takes the face's size.
    _accountButton->layout()->activate();
    // The size is fixed on each drawing because the name and its visibility may have changed. At
    // least 44 by 44 is kept: contents of 30 by 24 still give a button of 44 by 44.
    _accountButton->setFixedSize(_accountButton->layout()->sizeHint().expandedTo(QSize(44, 44)));
}

// Each banner is decided by itself from the workspace state. The restore error needs a signed-out
// user and the two-step deadline a signed-in one, so those two do not show together; the
// open-session banner can join either.
void WorkspaceView::drawBanners() {
    const Workspace& w = *_workspace;
    const bool ar = w.arabic;
    const bool signedIn = w.user.has_value();
    // 1. Restore error.
    const bool restore = w.restoreError.has_value() && !signedIn;
    _restoreBanner->setVisible(restore);
    if (restore)
        _restoreBanner->setText(errorText(*w.restoreError, ar));
    _restoreBanner->setLanguage(ar);
    _restoreBanner->setActionsEnabled(true);
    // 2. Two-step deadline.
    const bool twoStep = w.twoStepDeadline.has_value() && !w.twoStepBannerDismissed && signedIn;
    _twoStepBanner->setVisible(twoStep);
    if (twoStep)
        _twoStepBanner->setText(
            zorv::tr(ar, "Your team requires two-step sign-in. Set it up by %1 to keep signing in.",
                     "يتطلب فريقك تسجيل الدخول بخطوتين. فعّله قبل %1 لتواصل تسجيل الدخول.")
                .arg(dateOnlyLabel(*w.twoStepDeadline, ar)));
    _twoStepBanner->setLanguage(ar);
    // 3. An open viewer session.
    const auto open = w.openViewerSessions();
    _previousSessionBanner->setVisible(!open.empty());
    // The banner speaks of the first open session. When that one ends and another is open, the
    // next drawing finds a different id and renews the banner for it.
    if (!open.empty()) {
        const auto id = json::string(open.front(), "id");
        if (id != _previousSessionId)
            _previousSessionBanner->renew();  // a banner for another session is a new banner
        _previousSessionId = id;
        // The name and the mode come from the connection list, matched by id. Without a matching
        // record the banner falls back to the general sentence and offers no reconnect.
        const Json* record = nullptr;
        for (const Json& r : w.connections)
            if (json::string(r, "id") == id) {
                record = &r;
                break;
            }
        QString name;
        if (record)
            name = QString::fromStdString(json::string(*record, "name").value_or("")).trimmed();
        _previousSessionBanner->setText(
            name.isEmpty() ? zorv::tr(ar, "You have a session still open.", "لديك جلسة لا تزال مفتوحة.")
                           : zorv::tr(ar, "Your session on %1 is still open.",
                                      "جلستك على %1 لا تزال مفتوحة.")
                                 .arg(name));
        const std::string mode = record ? json::string(*record, "mode").value_or("") : "";
        // Reconnecting takes a device id and one of two modes. A record with mode "anytime" but no
        // device id leaves ending the session as the one action offered.
        const bool reconnectable =
            record && json::string(*record, "deviceId") && (mode == "anytime" || mode == "ask");
        _previousSessionBanner->setActionVisible(1, reconnectable);
        // Both actions are off while the workspace is busy, and the next drawing after that turns
        // them on again.
        _previousSessionBanner->setActionsEnabled(!w.busy);
    } else {
        // Without an open session the id is dropped, which also turns the banner's handlers into
        // no-ops.
        _previousSessionId.reset();
    }
    _previousSessionBanner->setLanguage(ar);
    _twoStepBanner->setActionsEnabled(true);
}

// Keeps the current page as long as its key is the same, so ordinary redraws do not disturb it. A
// changed key replaces the page instead of updating it, which keeps data of one account or
// workspace from staying on a page made for another.
void WorkspaceView::ensurePage() {
    const Workspace& w = *_workspace;
    int id = w.shellTab;
    if (id < 1 || id > 4)
        id = 0;
    // Home and Settings depend on the tab and the workspace, as in "0|w1". Devices, Sessions and
    // Team add the API's workspace header and the user, as in "1|w1|w1|u7", so a change of user
    // replaces those pages too.
    QString key = QString::number(id) + QLatin1Char('|') +
                  QString::fromStdString(w.workspaceId.value_or(""));
    if (id >= 1 && id <= 3)
        key += QLatin1Char('|') + QString::fromStdString(w.api.workspaceHeader.value_or("")) +
               QLatin1Char('|') + QString::fromStdString(currentUserId().value_or(""));
    if (_page && key == _pageKey)
        return;
    if (_page) {
        _content->removeWidget(_page);
        // Hidden now: it is deleted only on the next turn of the event loop.
        _page->hide();
        _page->deleteLater();
    }
    _pageKey = key;
    _pageId = id;
    _page = makePage(id);
    // Found by the position of the bottom bar and not by a fixed number. The stretch of 1 gives
    // the page all the height that the bars and banners leave.
    _content->insertWidget(_content->indexOf(_bottomBar), _page, 1);
    // Qt shows a widget added to the layout of a visible parent only in a later event, so it is
    // shown explicitly before the layout below.
    _page->show();
    // Its first paint is its settled face.
    layOutNow();
}

// The callbacks hold a guarded pointer to the view and do nothing once it is gone. Those that
// return a task let the page wait for the operation; the others spawn it and return at once. The
// caller places the page and later deletes it.
QWidget* WorkspaceView::makePage(int id) {
    Workspace& w = *_workspace;
    QPointer<WorkspaceView> self = this;
    if (id == 0) {
        HomePage::Inputs in;
        in.getHelp = [self](bool validate) {
            if (self)
                async::spawn(self->getHelp(validate), "get help");
        };
        in.startSupport = [self]() -> QCoro::Task<void> {
            if (self)
                co_await self->startSupport();
        };
        in.startHost = [self] {
            if (self)
                async::spawn(self->startHost(), "start host");
        };
        in.joinSession = [self] {
            if (self)
                async::spawn(self->joinSession(), "join session");
        };
        in.authDialog = [self] {
            if (self)
                async::spawn(self->authDialog(false), "sign-in dialog");
        };
        in.openDevices = [self] {
            if (self)
                async::spawn(self->openDevices(), "open devices");
        };
        in.reconnect = [self](Json record) -> QCoro::Task<void> {
            if (self)
                co_await self->reconnect(std::move(record));
        };
        in.showWorkspaceTools = [self](std::function<void()> join) {
            if (self)
                async::spawn(self->showWorkspaceTools(std::move(join)), "workspace tools");
        };
        // The forms object belongs to the view and is handed over by reference, so it outlives
        // each home page that is made and replaced.
        return new HomePage(w, *_forms, std::move(in), this);
    }
    if (id == 1) {
        DevicesPage::Inputs in;
        in.agent = _agent.get();
        in.inSession = [self] { return self && self->_session; };
        // Whoever receives the session must take it over. If the view has gone in the meantime,
        // the session is discarded here, since nothing else would hold it.
        in.onSession = [self](RemoteSession* session) {
            if (self)
                self->onSession(session);
            else
                discardSession(session);
        };
        in.authDialog = [self](bool signUp) -> QCoro::Task<void> {
            if (self)
                co_await self->authDialog(signUp);
        };
        in.notice = [self](const QString& text) {
            if (self)
                self->notice(text);
        };
        in.addresses = sessionAddressPolicy;
        return new DevicesPage(w, std::move(in), this);
    }
    auto signIn = [self](bool signUp) {
        if (self)
            async::spawn(self->authDialog(signUp), "sign-in dialog");
    };
    if (id == 2)
        return new SessionsPage(w, signIn, this);
    if (id == 3)
        return new TeamPage(w, signIn, this);
    if (id == 4) {
        SettingsPage::Inputs in;
        in.signOut = [self] {
            if (self)
                async::spawn(self->signOut(), "sign out");
        };
        // Reports false when the view is gone or no opener is set, so the page learns that nothing
        // was opened.
        in.openUrl = [self](const QString& url) { return self && self->openUrl && self->openUrl(url); };
        return new SettingsPage(w, std::move(in), this);
    }
    // The other pages come with their own screens; until then their heading stands.
    return new PagePlaceholder(w, pageName(id), this);
}

void WorkspaceView::selectPage(int id) {
    if (!_workspace)
        return;
    // Not announced to other listeners; the shell simply redraws.
    _workspace->shellTab = id;
    redraw();
}

QStringList WorkspaceView::navigationLabels() const {
    QStringList labels;
    if (!_workspace)
        return labels;
    for (const NavItem& item : navigationItems(*_workspace))
        labels << item.label.pick(_workspace->arabic);
    return labels;
}

QString WorkspaceView::pageLabel() const {
    if (!_workspace)
        return {};
    // Before the first page is made the id is negative, and Home is reported.
    return pageName(_pageId < 0 ? 0 : _pageId).pick(_workspace->arabic);
}

// Visibility is asked relative to the page shell, so the answer does not depend on the window
// being on screen. While another screen fills the window, no banner counts.
QStringList WorkspaceView::bannerTexts() const {
    QStringList texts;
    for (ShellBanner* b : {_restoreBanner, _twoStepBanner, _previousSessionBanner})
        if (b->isVisibleTo(_pageShell) && _screen == Screen::pages)
            texts << b->text();
    return texts;
}

bool WorkspaceView::railShown() const {
    return _rail->isVisibleTo(_pageShell);
}
bool WorkspaceView::railExtended() const {
    return railShown() && _rail->width() >= 224;
}
int WorkspaceView::railWidth() const {
    // setFixedWidth also sets the maximum, so this gives the width chosen by the last drawing: 76
    // or 224, and 0 when the rail is hidden.
    return railShown() ? _rail->maximumWidth() : 0;
}
bool WorkspaceView::bottomBarShown() const {
    return _bottomBar->isVisibleTo(_pageShell);
}
bool WorkspaceView::themeSwitchShown() const {
    return _themeButton->isVisibleTo(_pageShell);
}
bool WorkspaceView::brandTitleShown() const {
    // The title stands either in the top bar or in the extended rail; the compact marks do not
    // count.
    return _topBrand->isVisibleTo(_pageShell) ||
           (railShown() && _railBrand->isVisibleTo(_pageShell));
}
bool WorkspaceView::signatureShown() const {
    return _signature->isVisibleTo(_pageShell);
}
bool WorkspaceView::accountNameShown() const {
    return _accountButton->isVisibleTo(_pageShell) && _accountName->isVisibleTo(_pageShell);
}

// The breakpoints depend on the size, so the shell is drawn again on each change. Sizes that
// change behind another screen need nothing here, because redraw draws the shell before it is
// shown again.
void WorkspaceView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (shown() && _screen == Screen::pages)
        drawPageShell();
}

void WorkspaceView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A theme comes in as a new palette and style sheet after the settings change that the
    // shell drew from: the top bar's theme icon and the account button, sized from the old
    // styles, are drawn again once the new ones are in place (once per turn of the loop, as a
    // theme's fade sends many).
    if (event->type() != QEvent::PaletteChange && event->type() != QEvent::StyleChange)
        return;
    if (_restylePending)
        return;
    _restylePending = true;
    QPointer<WorkspaceView> self = this;
    QTimer::singleShot(0, this, [self] {
        if (!self)
            return;
        // Cleared before the drawing, so a style change that arrives during it can schedule
        // another turn.
        self->_restylePending = false;
        if (self->shown() && self->_screen == Screen::pages)
            self->drawPageShell();
    });
}

// The event is accepted just when the view did something with it; otherwise the base class handles
// it as usual. The mouse back button below works the same way.
void WorkspaceView::keyPressEvent(QKeyEvent* event) {
    if (event->key() == Qt::Key_Escape || event->key() == Qt::Key_Back) {
        if (backRequest()) {
            event->accept();
            return;
        }
    }
    QWidget::keyPressEvent(event);
}

void WorkspaceView::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::BackButton && backRequest()) {
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

// Goes one step back and tells whether there was one. A visible sign-in dialog comes first, then
// the open session, then a page other than Home. On Home, and on the loading and onboarding
// screens, it returns false and the event is left to others.
bool WorkspaceView::backRequest() {
    if (!shown())
        return false;
    // An open sign-in dialog takes the back request, with its own rules for when it may go.
    const auto dialogs = window()->findChildren<AuthDialog*>();
    // Searched from the end, where Qt keeps the newest or last raised child, so the dialog on top
    // gets the request.
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
        if ((*it)->isVisible()) {
            (*it)->back();
            return true;
        }
    }
    if (_session) {
        // The request counts as taken at once, although the task may still be waiting for an
        // answer.
        async::spawn(backFromSession(), "back from session");
        return true;
    }
    if (_screen != Screen::pages)
        return false;
    int id = _workspace->shellTab;
    if (id >= 1 && id <= 4) {
        selectPage(0);
        return true;
    }
    return false;
}

// ---- account menu, sign-out, banners' dialogs ----

void WorkspaceView::openAccountMenu() {
    if (!_workspace || !_workspace->user)
        return;
    const bool ar = _workspace->arabic;
    if (_accountMenu)
        _accountMenu->deleteLater();
    auto* menu = new QMenu(this);
    _accountMenu = menu;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->setObjectName(QStringLiteral("accountMenu"));
    menu->setStyleSheet(QStringLiteral("QMenu::item { min-height: 32px; padding: 8px 16px; }"));
    QAction* email = menu->addAction(userText("email"));
    // Disabled because it serves as a caption that shows which account is signed in.
    email->setEnabled(false);
    if (_workspace->workspaceId) {
        menu->addAction(zorv::tr(ar, "Workspaces", "مساحات العمل"), this,
                        [this] { async::spawn(showWorkspaces(), "workspaces dialog"); });
    }
    menu->addAction(zorv::tr(ar, "Sign out", "تسجيل الخروج"), this,
                    [this] { async::spawn(signOut(), "sign out"); });
    // The e-mail reads left to right whatever the language.
    menu->setLayoutDirection(ar ? Qt::RightToLeft : Qt::LeftToRight);
    // The menu opens below the button with its outer edge lined up. With a button at x 900, 120
    // wide, and a menu of 200, left-to-right gives 1020 - 200 = 820, and right-to-left gives 900.
    // The entries must be in place by now, since the width comes from the size hint.
    const QPoint at = _accountButton->mapToGlobal(
        QPoint(ar ? 0 : _accountButton->width(), _accountButton->height()));
    menu->popup(ar ? at : at - QPoint(menu->sizeHint().width(), 0));
}

// Asks for confirmation when unattended access is on, as signing out ends it; otherwise it goes
// straight on. The sign-out runs through action, so a failure appears as a notice.
QCoro::Task<void> WorkspaceView::signOut() {
    if (!shown())
        co_return;
    QPointer<WorkspaceView> self = this;
    if (_agent && _agent->enabled()) {
        const bool ar = _workspace->arabic;
        const bool yes = co_await confirmAction(
            this, zorv::tr(ar, "Nobody can connect to this device until you sign in again.",
                           "لن يتمكن أحد من الاتصال بهذا الجهاز حتى تسجّل الدخول مجددًا."),
            zorv::tr(ar, "Sign out", "تسجيل الخروج"), zorv::tr(ar, "Sign out?", "تسجيل الخروج؟"),
            true);
        // The view may have been deleted while the question was open. The guarded pointer is
        // therefore tested before any member is used.
        if (!yes || !self || !self->shown())
            co_return;
    }
    QPointer<Workspace> w = _workspace;
    // Lambdas are named before a co_await (g++ 12 destroys a closure temporary there twice).
    Work work = [w]() -> QCoro::Task<void> {
        if (w)
            co_await w->signOut();
    };
    co_await action(std::move(work));
}

// A completed setup is followed by a sign-out; a cancelled one changes nothing here. As the dialog
// may outlast the view, the workspace is reached through the guarded pointer afterwards.
QCoro::Task<void> WorkspaceView::openTwoStepSetup() {
    if (!shown())
        co_return;
    QPointer<WorkspaceView> self = this;
    const bool yes = co_await showAuthenticatorSetup(this, *_workspace);
    if (yes && self && self->shown())
        co_await self->_workspace->signOut(true);
}

// ---- shared operations ----

QCoro::Task<void> WorkspaceView::action(Work work) {
    // The common way to run an operation: Workspace::run carries out the work and reports success,
    // and a failure shows the workspace's error as a notice. Callers need no error handling of
    // their own.
    if (!shown())
        co_return;
    QPointer<WorkspaceView> self = this;
    QPointer<Workspace> w = _workspace;
    const bool ok = co_await w->run(std::move(work));
    // The view and the workspace are each tested again, because either may have gone during the
    // work. In that case the error is not shown.
    if (!ok && self && self->shown() && w && w->error)
        self->notice(QString::fromStdString(*w->error));
}

void WorkspaceView::notice(const QString& text) {
    if (!shown())
        return;
    // Passed through errorText first, so the person sees the wording for the current language. The
    // signal at the end carries this same text and not the one passed in.
    const QString shownText = errorText(text.toStdString(), _workspace->arabic);
    // Over a dialog the notice takes the whole window's host, above the dialog.
    bool dialogOpen = false;
    // A route that is already closed can still be a child of the window for a moment and does not
    // count as an open dialog.
    for (auto* route : window()->findChildren<DialogRoute*>(QString(), Qt::FindDirectChildrenOnly))
        dialogOpen = dialogOpen || (route->isVisible() && !route->isClosed());
    showNotice(_screen == Screen::pages && _pageColumn && !dialogOpen ? _pageColumn
                                                                      : static_cast<QWidget*>(this),
               shownText);
    Q_EMIT noticeShown(shownText);
}

void WorkspaceView::noticeEndSessionFirst() {
    if (_workspace)
        notice(zorv::tr(_workspace->arabic, "End your current session first.",
                        "أنهِ جلستك الحالية أولًا."));
}

// Has a side effect: when a session is open it also tells the person to end it first. Callers can
// simply stop on false.
bool WorkspaceView::freeForSession() {
    if (!shown())
        return false;
    if (_session) {
        noticeEndSessionFirst();
        return false;
    }
    return true;
}

// One sign-in dialog at a time: a call made while one is open completes at once without opening
// another. The caller resumes after the dialog has closed, whatever its outcome.
QCoro::Task<void> WorkspaceView::authDialog(bool signUp) {
    if (_signInOpen || !shown())
        co_return;
    _signInOpen = true;
    QPointer<WorkspaceView> self = this;
    QPointer<Workspace> w = _workspace;
    co_await openAuthDialog(this, *w, signUp);
    // Nothing of the view may be touched if it was deleted while the dialog was open, not even the
    // flag.
    if (!self)
        co_return;
    self->_signInOpen = false;
    // Left with an answer still pending: remember it, so the drawing does not reopen it.
    if (w && w->pendingAuth)
        self->_dismissedAuth = w->pendingAuth;
    // Draws again because redraw held back the pending sign-in while the dialog was open. If
    // answer A was left pending, it now equals _dismissedAuth and stays closed; a later answer B
    // would open the dialog.
    self->redraw();
}

}  // namespace zorv
