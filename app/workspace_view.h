// The one screen the app root shows inside the app-lock gate. Each time it is drawn it decides
// what fills the window: the loading state, onboarding, the open session's screen, or the page
// shell with its navigation rail or bottom bar, top bar, busy bar, banners and one of five
// pages. It owns the one open session, the home page's forms and the background services (the
// anytime-access agent and the ask-to-share inbox), and offers the rest of the shell `action`,
// `notice` and `authDialog`.
//
// Widgets update in place on every change the workspace announces; a page is built afresh only
// when the page id or the workspace changes (the devices page also on a change of the client's
// workspace or the user). Every operation re-checks after each wait that the shell is still
// shown (`_shown`), and the session operations that the same session is still the open one.
#pragma once

#include <QPointer>
#include <QWidget>

#include <QCoroTask>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/open_session_view.h"
#include "app/share_ask.h"
#include "webrtc/peer_connection.h"

class QHBoxLayout;
class QLabel;
class QMenu;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;

class Avatar;
class Brand;
class BrenikSignature;
class LanguageButton;
class LoadingState;

namespace zorv {

class HomeForms;
class OnboardingView;
class RemoteSession;
class ShellBanner;
class UnattendedAgent;
class Workspace;
class WorkspaceRailItem;
enum class WorkspaceTool;

class WorkspaceView : public QWidget {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;
    using Work = std::function<QCoro::Task<void>()>;

    enum class Screen { loading, onboarding, pages, session };

    explicit WorkspaceView(Workspace& workspace, QWidget* parent = nullptr);
    ~WorkspaceView() override;

    // ---- what is shown ----
    Screen screen() const { return _screen; }
    bool loading() const { return _screen == Screen::loading; }
    // The labels of the navigation items, in order.
    QStringList navigationLabels() const;
    // The label of the page shown (the navigation item of the page id, else its page's name).
    QString pageLabel() const;
    // The texts of the banners shown, in order.
    QStringList bannerTexts() const;
    bool railShown() const;
    bool railExtended() const;
    int railWidth() const;
    bool bottomBarShown() const;
    bool themeSwitchShown() const;
    bool brandTitleShown() const;
    bool signatureShown() const;
    bool accountNameShown() const;
    QPushButton* signInButton() const { return _signIn; }
    QWidget* page() const { return _page; }
    RemoteSession* openSession() const { return _session; }
    HomeForms& forms() const { return *_forms; }
    UnattendedAgent* agent() const { return _agent.get(); }
    ShareAskInbox* inbox() const { return _inbox; }

    // ---- the shared operations ----
    QCoro::Task<void> action(Work work);
    void notice(const QString& text);
    QCoro::Task<void> authDialog(bool signUp = false);
    QCoro::Task<void> signOut();

    // ---- session launching and return ----
    QCoro::Task<void> startSupport();
    QCoro::Task<void> startHost();
    QCoro::Task<void> getHelp(bool validate = true);
    QCoro::Task<void> joinSession();
    QCoro::Task<void> reconnect(Json record);
    QCoro::Task<void> openDevices();
    QCoro::Task<void> showWorkspaceTools(std::function<void()> join);
    QCoro::Task<void> runTool(WorkspaceTool tool, std::function<void()> join);
    QCoro::Task<void> backFromSession();
    // The window's close while a session is open: "End the session?", over the shown window.
    QCoro::Task<void> askEndOnClose();
    QCoro::Task<void> closeSession();
    // A back request: consumed on every page but Home (which it selects) and in a session.
    bool backRequest();
    // A session started elsewhere (the devices page): shown at once, or ended and disposed
    // when the shell is gone.
    void onSession(RemoteSession* session);

    // ---- workspace switching and invitations ----
    QCoro::Task<void> showWorkspaces();
    QCoro::Task<void> selectWorkspace(std::string id);
    QCoro::Task<void> joinWorkspace();
    static QString workspaceError(const std::exception_ptr& failure, bool arabic);

    // ---- background services ----
    void syncHostAgent();
    void syncShareAsks();
    QCoro::Task<std::optional<bool>> askToShareDialog(Json ask, QPointer<ShareAskClosed> closed);
    // The handlers of the agent's and the inbox's sessions.
    void takeAgentSession(RemoteSession* session);
    void takeInboxSession(RemoteSession* session);
    // Ends and disposes a session that is not (or no longer) the open one, then lets it go.
    static void discardSession(RemoteSession* session);
    // Busy for the background services: a session is open or a switch runs.
    bool busyForServices() const;

    // Which local addresses the shell's sessions gather for ICE (tests in a loopback-only
    // namespace ask for loopback).
    webrtc::AddressPolicy sessionAddressPolicy = webrtc::AddressPolicy::AllInterfaces;

    // The address the tools dialog's downloads entry opens; replaced by tests.
    std::function<bool(const QString& url)> openUrl;

Q_SIGNALS:
    // A notice shown through `notice` (already translated).
    void noticeShown(const QString& text);
    // The open session changed (made, replaced or closed).
    void sessionChanged();
    void drawn();

protected:
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    friend class WorkspaceRailItem;

    void buildPageShell();
    void buildTopBar(QWidget* parent);
    void buildRail(QWidget* parent);
    void buildBanners(QWidget* parent);
    void redraw();
    void drawPageShell();
    void drawTopBar(bool wide);
    void drawNavigation(bool wide, bool extended);
    void drawBanners();
    void ensurePage();
    QWidget* makePage(int id);
    void selectPage(int id);
    void setScreen(Screen screen, QWidget* widget);
    void showSessionScreen();
    void setOpenSession(RemoteSession* session);
    void openAccountMenu();
    QCoro::Task<void> openTwoStepSetup();
    bool shown() const;
    void noticeEndSessionFirst();
    // True while the view is shown and no session is open; with one open, tells the user to
    // end it first.
    bool freeForSession();
    std::optional<std::string> currentUserId() const;
    QString userText(const char* key) const;

    // Sessions
    QCoro::Task<void> startFrame(bool hostSide, std::function<QCoro::Task<void>(RemoteSession&)> start,
                                 QString HomeForms::*emptied);

    void watchAgentSession(RemoteSession* session);

    // Services
    void maybeStartupHostEnroll();
    std::optional<std::string> serviceKey() const;

    QPointer<Workspace> _workspace;
    bool _disposed = false;
    Screen _screen = Screen::loading;

    QStackedLayout* _stack = nullptr;
    LoadingState* _loadingView = nullptr;
    QPointer<OnboardingView> _onboarding;
    QWidget* _pageShell = nullptr;
    QWidget* _pageColumn = nullptr;  // the top bar, banners and page beside the rail
    QPointer<QWidget> _sessionWidget;
    OpenSessionScreen _sessionScreen;
    bool _askingEndOnClose = false;
    RemoteSession* _sessionScreenFor = nullptr;

    // Page shell parts
    QWidget* _rail = nullptr;
    Brand* _railBrand = nullptr;
    Brand* _railBrandCompact = nullptr;
    QVBoxLayout* _railItems = nullptr;
    QList<WorkspaceRailItem*> _railEntries;
    BrenikSignature* _signature = nullptr;
    QWidget* _bottomBar = nullptr;
    QHBoxLayout* _bottomItems = nullptr;
    QList<QToolButton*> _bottomEntries;
    QWidget* _topBar = nullptr;
    Brand* _topBrand = nullptr;
    Brand* _topMark = nullptr;
    QPushButton* _teamButton = nullptr;
    LanguageButton* _language = nullptr;
    QToolButton* _themeButton = nullptr;
    QPushButton* _signIn = nullptr;
    QToolButton* _accountButton = nullptr;
    Avatar* _accountAvatar = nullptr;
    QLabel* _accountName = nullptr;
    QProgressBar* _busyBar = nullptr;
    ShellBanner* _restoreBanner = nullptr;
    ShellBanner* _twoStepBanner = nullptr;
    ShellBanner* _previousSessionBanner = nullptr;
    std::optional<std::string> _previousSessionId;
    QVBoxLayout* _content = nullptr;
    QPointer<QWidget> _page;
    QString _pageKey;
    int _pageId = -1;
    QPointer<QMenu> _accountMenu;

    // State
    bool _restylePending = false;
    std::unique_ptr<HomeForms> _forms;
    RemoteSession* _session = nullptr;
    bool _appFullscreen = false;
    bool _giveHelpAfterOnboarding = false;
    bool _signInOpen = false;
    // A pending sign-in answer the person left with Cancel: not reopened by itself.
    std::optional<Json> _dismissedAuth;
    bool _authScheduled = false;
    bool _supportScheduled = false;

    // Services
    std::unique_ptr<UnattendedAgent> _agent;
    std::optional<std::string> _agentKey;
    QPointer<ShareAskInbox> _inbox;
    std::optional<std::string> _inboxKey;
};

}  // namespace zorv
