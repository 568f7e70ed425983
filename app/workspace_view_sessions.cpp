// Session launching and return: the four starts, reconnecting to a recent connection, the
// tools dialog's choices, back during a session and closing it, and sessions handed in.
//
// The shell shows at most one session. Every session it made whose start failed, and every
// session it cannot take, is ended and disposed, never left running unseen.
#include "app/workspace_view.h"

#include <QRegularExpression>
#include <QTimer>

#include "app/api_exception.h"
#include "app/account_tools_view.h"
#include "app/ai_connect_view.h"
#include "app/app_lock.h"
#include "app/host_shell.h"
#include "app/l10n/text_pair.h"
#include "app/pages/home_forms.h"
#include "app/remote_session.h"
#include "app/session_sheet.h"
#include "app/shell_dialogs.h"
#include "app/state.h"
#include "app/unattended.h"
#include "app/team_settings_view.h"
#include "app/tool_panel.h"
#include "app/workspace_tools_view.h"
#include "common/json.h"

namespace zorv {

namespace {

using Start = std::function<QCoro::Task<void>(RemoteSession&)>;

// Takes its argument by value, so the form field it came from keeps its spaces. Only the space
// character goes: "123 456 789" becomes "123456789", while a dash or a tab stays and is left for
// later checks.
QString withoutSpaces(QString text) {
    return text.remove(QLatin1Char(' '));
}

}  // namespace

// ---- the open session ----

void WorkspaceView::setOpenSession(RemoteSession* session) {
    // Setting the session already shown is a no-op, so listeners of sessionChanged hear of real
    // changes only.
    if (_session == session)
        return;
    // The member changes before redraw() and the signal, so both see the new session. The old one
    // is only let go here, not ended: a caller that replaces it must keep its own pointer and hand
    // that to discardSession, as closeSession and setAsideEndedAgentSession do.
    _session = session;
    redraw();
    Q_EMIT sessionChanged();
}

// Ends and frees a session without making the caller wait. dispose() runs at once; end() and the
// deletion follow in a spawned task. The caller gives up the pointer, and if it was the open
// session it must leave _session first. Null is accepted.
void WorkspaceView::discardSession(RemoteSession* session) {
    if (!session)
        return;
    QPointer<RemoteSession> guard = session;
    session->dispose();
    // The lambda captures nothing and gets the pointer as a parameter. Parameters are copied into
    // the coroutine's frame, while captures would live in the closure, which is gone when this
    // function returns with the task still suspended in end().
    auto release = [](QPointer<RemoteSession> s) -> QCoro::Task<void> {
        if (!s)
            co_return;
        try {
            // A failure to end is swallowed so that control still reaches the deletion below.
            co_await s->end();
        } catch (...) {
        }
        // The object may have been destroyed during the wait, hence the second test.
        if (s)
            s->deleteLater();
    };
    async::spawn(release(guard), "session release");
}

// Takes over the session whatever happens: it becomes the open one or it is discarded. Handing in
// the session that is already open passes both tests and changes nothing.
void WorkspaceView::onSession(RemoteSession* session) {
    if (!session)
        return;
    if (!shown()) {
        discardSession(session);
        return;
    }
    if (_session && _session != session) {
        // The devices page refuses to start while a session is open; a second one is let go.
        discardSession(session);
        return;
    }
    setOpenSession(session);
}

// ---- starts ----

QCoro::Task<void> WorkspaceView::startFrame(
    bool hostSide, std::function<QCoro::Task<void>(RemoteSession&)> start,
    QString HomeForms::*emptied) {
    if (!shown())
        co_return;
    // View, workspace and session can each vanish while the start is awaited, so after the wait
    // they are reached only through these guarded pointers.
    QPointer<WorkspaceView> self = this;
    QPointer<Workspace> w = _workspace;
    // No parent is given, so this function is responsible for the object until setOpenSession or
    // discardSession takes it.
    auto* session = new RemoteSession(w->api, hostSide);
    // Set before the start runs, so the policy is already in place when the session begins its
    // work.
    session->addressPolicy = sessionAddressPolicy;
    QPointer<RemoteSession> made = session;
    // Lambdas are named before a co_await (g++ 12 destroys a closure temporary there twice).
    Workspace::Action run = [made, start]() -> QCoro::Task<void> {
        // Throwing makes the action fail here instead of dereferencing a null pointer when the
        // session went away before its turn.
        if (!made)
            throw std::runtime_error("The session was closed.");
        co_await start(*made);
    };
    const bool ok = co_await w->run(std::move(run));
    // A successful start is not enough: another session may have been handed in during the wait,
    // for example through takeAgentSession, and the one already on screen wins.
    if (ok && self && self->shown() && made && !self->_session) {
        // The field is emptied only after a success, so a failed start leaves the typed text for
        // another try. getHelp names helpCode and joinSession names passcode; the two starts by
        // device id pass nullptr.
        if (emptied)
            self->_forms->setField(emptied, QString());
        self->setOpenSession(made);
        co_return;
    }
    // Reached by every made session that was not adopted, whether the start failed, the view went
    // away or the place was taken. discardSession uses no member of the view, so it also works
    // after the view is gone.
    if (made)
        discardSession(made);
    // The start itself worked, but another session holds the place, so the user is told why
    // nothing opened.
    if (ok && self && self->shown() && self->_session)
        self->noticeEndSessionFirst();
    if (self && self->shown() && w && w->error)
        self->notice(QString::fromStdString(*w->error));
}

// Checks in the order open session, sign-in, onboarding, device id, and makes a session only when
// they have passed. A missing user is asked to sign in on the spot instead of being refused.
QCoro::Task<void> WorkspaceView::startSupport() {
    if (!shown())
        co_return;
    QPointer<WorkspaceView> self = this;
    if (_session) {
        noticeEndSessionFirst();
        co_return;
    }
    if (!_workspace->user) {
        co_await authDialog(false);
        // Leaving the dialog without signing in ends the start quietly, with no notice.
        if (!self || !self->shown() || !self->_workspace->user)
            co_return;
        // Asked a second time because a session can be handed in while the sign-in dialog is open.
        if (self->_session) {
            self->noticeEndSessionFirst();
            co_return;
        }
    }
    Workspace& w = *self->_workspace;
    if (w.needsOnboarding()) {
        // Only the wish to give help is noted. The start is given up here, before a session
        // exists.
        self->_giveHelpAfterOnboarding = true;
        co_return;
    }
    if (!w.deviceId) {
        self->notice(zorv::tr(w.arabic, "Viewers can’t give help. Ask an administrator to change your role.",
                              "لا يمكن للمشاهدين تقديم المساعدة. اطلب من مسؤول تغيير دورك."));
        co_return;
    }
    // Copied out of the workspace, so the start keeps the id it was asked for even if the
    // workspace's own value changes during the wait.
    const std::string deviceId = *w.deviceId;
    Start start = [deviceId](RemoteSession& s) { return s.startSupport(deviceId); };
    co_await self->startFrame(false, std::move(start), nullptr);
}

QCoro::Task<void> WorkspaceView::startHost() {
    if (!freeForSession())
        co_return;
    Workspace& w = *_workspace;
    if (!w.deviceId) {
        notice(zorv::tr(w.arabic,
                        "Viewers can’t share a screen. Ask an administrator to change your role.",
                        "لا يمكن للمشاهدين مشاركة الشاشة. اطلب من مسؤول تغيير دورك."));
        co_return;
    }
    const std::string deviceId = *w.deviceId;
    // The true passed below makes this the sharing side, unlike startSupport, which passes false
    // with the same device id.
    Start start = [deviceId](RemoteSession& s) { return s.startHost(deviceId); };
    co_await startFrame(true, std::move(start), nullptr);
}

QCoro::Task<void> WorkspaceView::getHelp(bool validate) {
    // This device can always share its screen here; that check comes first.
    if (!freeForSession())
        co_return;
    // When validation is asked for, a missing form callback counts as a failed one. With validate
    // false the form is not consulted, and the caller answers for helpCode being filled in.
    if (validate && (!_forms->helpForm || !_forms->helpForm()))
        co_return;  // the form shows its own field messages
    const std::string code = withoutSpaces(_forms->helpCode).toStdString();
    // The name falls back in three steps: the typed one, the "name" from userText, then "Guest".
    // Trimming comes first, so a field holding only blanks counts as empty, and the name sent is
    // not empty.
    QString name = _forms->helpName.trimmed();
    if (name.isEmpty())
        name = userText("name");
    if (name.isEmpty())
        name = QStringLiteral("Guest");
    const std::string sent = name.toStdString();
    Start start = [code, sent](RemoteSession& s) { return s.claimSupport(code, sent); };
    co_await startFrame(true, std::move(start), &HomeForms::helpCode);
}

QCoro::Task<void> WorkspaceView::joinSession() {
    if (!freeForSession())
        co_return;
    // Static, so each pattern is built once, on the first call that gets this far.
    static const QRegularExpression nine(QStringLiteral("^[0-9]{9}$"));
    static const QRegularExpression six(QStringLiteral("^[0-9]{6}$"));
    // Spaces are taken out of the code only. "123 456 789" is accepted as nine digits, but a
    // passcode typed as "123 456" is matched as it stands and refused.
    const QString code = withoutSpaces(_forms->code);
    const QString passcode = _forms->passcode;
    QString name = _forms->guest.trimmed();
    if (name.isEmpty())
        name = userText("name");
    // A missing form callback counts as invalid. The patterns are tested as well, and one notice
    // answers for whichever check failed.
    const bool formValid = _forms->connectForm && _forms->connectForm();
    if (!formValid || !nine.match(code).hasMatch() || !six.match(passcode).hasMatch() ||
        name.isEmpty()) {
        notice(zorv::tr(_workspace->arabic,
                        "Enter a 9-digit session code, a 6-digit passcode, and your name.",
                        "أدخل رمز جلسة من 9 أرقام ورمز مرور من 6 أرقام واسمك."));
        co_return;
    }
    const std::string c = code.toStdString(), p = passcode.toStdString(), n = name.toStdString();
    Start start = [c, p, n](RemoteSession& s) { return s.join(c, p, n); };
    // Only the passcode is emptied after joining; the session code and the name stay in the form.
    co_await startFrame(false, std::move(start), &HomeForms::passcode);
}

// ---- reconnect ----

QCoro::Task<void> WorkspaceView::reconnect(Json record) {
    if (!freeForSession())
        co_return;
    QPointer<WorkspaceView> self = this;
    // The work spans a confirmation, requests and a wait for an answer, so it holds the view
    // weakly and carries its own copy of the record.
    Work work = [self, record]() -> QCoro::Task<void> {
        if (!self || !self->shown())
            co_return;
        Workspace& w = *self->_workspace;
        QPointer<Workspace> ws = &w;
        // User, workspace header and server are noted before the first wait. cancelled() compares
        // the current values with these, so a connection asked for under one account or workspace
        // does not open under another.
        const auto userId = self->currentUserId();
        const auto workspaceHeader = w.api.workspaceHeader;
        const std::string server = w.api.baseAddress;
        const std::string deviceId = json::string(record, "deviceId").value_or("");
        // Any other mode, or none, takes the route that asks the person at the other device.
        const bool anytime = json::string(record, "mode") == "anytime";
        // True once the view is gone or hidden, another session is open, a switch is under way, or
        // server, workspace or user differ from the notes above. A missing user id cancels too.
        // The pointers are tested before they are followed. The same function goes to
        // connectUnattended and askToShare, so they can test it while they work.
        auto cancelled = [self, ws, userId, workspaceHeader, server] {
            return !self || !self->shown() || !ws || self->_session != nullptr || ws->switching ||
                   ws->api.baseAddress != server || ws->api.workspaceHeader != workspaceHeader ||
                   self->currentUserId() != userId || !userId;
        };
        // Only the anytime route confirms the user first; the other route depends on an answer
        // from the far side.
        if (anytime) {
            const bool ok = co_await AppLock::instance().confirm(QStringLiteral(
                "Confirm it's you to connect to this device"));
            if (!ok)
                co_return;
        }
        // The confirmation may have taken a while, so the situation is tested again before
        // anything is ended or connected. A cancelled attempt stops without a notice.
        if (cancelled())
            co_return;
        const auto recordId = json::string(record, "id");
        // An open viewer session counts as the earlier one only if both its id and its device
        // match the record. A record without an id matches nothing, so nothing is ended.
        for (const Json& row : w.openViewerSessions()) {
            if (recordId && json::string(row, "id") == recordId &&
                json::string(row, "device") == deviceId) {
                // After this wait the list may have changed. The loop is left right away, so
                // neither the row nor the position in the list is used again; the id passed is a
                // local copy.
                co_await w.endPreviousViewerSession(*recordId);
                if (cancelled())
                    co_return;
                break;
            }
        }
        if (anytime) {
            auto recovering = [self, ws] {
                if (self && ws)
                    self->notice(zorv::tr(ws->arabic, "Connection interrupted. Reconnecting…",
                                          "انقطع الاتصال. جارٍ إعادة الاتصال…"));
            };
            RemoteSession* session = co_await connectUnattended(
                ws->api, deviceId, cancelled, recovering, self->sessionAddressPolicy);
            // No session means the attempt stopped without an error to report.
            if (!session)
                co_return;
            // The session may arrive just as the user opened another or signed out. It has no
            // other owner at this point, so returning without discarding it would leave it running
            // unseen.
            if (cancelled()) {
                discardSession(session);
                co_return;
            }
            self->setOpenSession(session);
            ws->watchDeviceThumbnail(deviceId, session);
            co_return;
        }
        if (!self || !ws)
            co_return;
        self->notice(zorv::tr(ws->arabic, "Asked. Waiting for an answer on %1.",
                              "تم الطلب. بانتظار الرد من %1.")
                         .arg(QString::fromStdString(json::string(record, "name").value_or(""))));
        RemoteSession* session = nullptr;
        // A refusal and a lapsed wait become ApiException with status 409, so they are reported in
        // the same way as a refusal by the server. Other errors pass through unchanged.
        try {
            session = co_await askToShare(ws->api, deviceId, cancelled);
        } catch (const ShareAskDeclined&) {
            throw ApiException("The host declined the request.", 409);
        } catch (const ShareAskExpired&) {
            throw ApiException("The host did not reply within two minutes.", 409);
        }
        // Comes before the session is used. discardSession accepts null, so it does not matter
        // whether askToShare returned one.
        if (cancelled()) {
            discardSession(session);
            co_return;
        }
        self->setOpenSession(session);
        ws->watchDeviceThumbnail(deviceId, session);
    };
    co_await action(std::move(work));
}

// ---- devices and tools ----

QCoro::Task<void> WorkspaceView::openDevices() {
    if (!shown())
        co_return;
    QPointer<WorkspaceView> self = this;
    // Sign-in is offered only when no user is present. The test below then covers both ways of
    // getting there: without a user, or with a session open, the page stays as it is.
    if (!_workspace->user)
        co_await authDialog(false);
    if (self && self->shown() && self->_workspace->user && !self->_session)
        self->selectPage(1);
}

QCoro::Task<void> WorkspaceView::showWorkspaceTools(std::function<void()> join) {
    if (!shown())
        co_return;
    QPointer<WorkspaceView> self = this;
    const std::optional<WorkspaceTool> tool = co_await showWorkspaceToolsDialog(this, *_workspace);
    // No tool chosen, or a session handed in while the dialog was open: the choice is dropped.
    if (!self || !self->shown() || !tool || self->_session)
        co_return;
    co_await self->runTool(*tool, std::move(join));
}

// Carries out one choice from the tools dialog. Tools that need an account, a role or a right test
// for it here, and a failed test does nothing and shows nothing. A new tool with such a limit
// needs its own test in its case.
QCoro::Task<void> WorkspaceView::runTool(WorkspaceTool tool, std::function<void()> join) {
    if (!shown())
        co_return;
    QPointer<WorkspaceView> self = this;
    Workspace& w = *_workspace;
    const bool signedIn = w.user.has_value();
    // A user record without a role does not count as a viewer.
    const bool viewer = signedIn && json::string(*w.user, "role") == "viewer";
    switch (tool) {
        case WorkspaceTool::join:
            // The caller decides what joining means on its page; without a callback the choice has
            // no effect.
            if (join)
                join();
            break;
        case WorkspaceTool::devices:
            co_await openDevices();
            break;
        case WorkspaceTool::history:
            if (signedIn)
                selectPage(2);
            break;
        case WorkspaceTool::support:
            if (signedIn)
                co_await showSupportDesk(this, w);
            break;
        case WorkspaceTool::workspaces:
            co_await showWorkspaces();
            break;
        case WorkspaceTool::team:
            if (w.canOpenTeam())
                selectPage(3);
            break;
        case WorkspaceTool::plan:
            if (signedIn)
                openPlanUsage(this, w);
            break;
        case WorkspaceTool::yourData:
            if (signedIn)
                openYourData(this, w);
            break;
        case WorkspaceTool::ai:
            if (signedIn && !viewer)
                openAiConnect(this, w);
            break;
        case WorkspaceTool::tokens:
            if (signedIn && !viewer)
                openApiTokens(this, w);
            break;
        case WorkspaceTool::security:
            if (w.workspaceAdministrator())
                openWorkspaceSecurity(this, w);
            break;
        case WorkspaceTool::roles:
            if (w.workspaceAdministrator())
                openCustomRoles(this, w);
            break;
        case WorkspaceTool::activity:
            // Any one of the three rights is enough, so someone who may only export still gets in.
            if (w.workspaceAdministrator() || w.canReadAudit() || w.canExportAudit())
                openActivityTools(this, w);
            break;
        case WorkspaceTool::data:
            if (w.workspaceAdministrator())
                openWorkspaceData(this, w);
            break;
        case WorkspaceTool::vpn:
            if (w.vpn().canOpen())
                co_await showVpnDialog(this, w);
            break;
        case WorkspaceTool::startup:
            co_await showWindowsStartupSettings(this, w);
            break;
        case WorkspaceTool::connection:
            co_await showServerCheck(this, w);
            break;
        case WorkspaceTool::downloads: {
            // The path is appended as it stands, so the base address must not end in a slash.
            // Arabic uses the plain path, and the other language sits under /en.
            const QString url = QString::fromStdString(w.api.baseAddress) +
                                (w.arabic ? QStringLiteral("/downloads")
                                          : QStringLiteral("/en/downloads"));
            // An unset openUrl counts as a failure to open, so the user gets the notice in that
            // case too.
            const bool opened = openUrl && openUrl(url);
            if (!opened && self && self->shown())
                self->notice(zorv::tr(w.arabic, "The page couldn’t open. Try again.",
                                      "تعذّر فتح الصفحة. حاول مرة أخرى."));
            break;
        }
    }
}

// ---- back and close ----

QCoro::Task<void> WorkspaceView::backFromSession() {
    // One press does one thing, tried in order: put away open controls, close a finished session,
    // turn down a waiting consent request, or ask whether to end.
    if (!shown() || !_session)
        co_return;
    // A true result means the press was used up by closing something on the session screen.
    if (_sessionScreen.dismissControls && _sessionScreen.dismissControls())
        co_return;
    RemoteSession* session = _session;
    if (session->terminal()) {
        co_await closeSession();
        co_return;
    }
    // Going back counts as a no to the request. The session itself stays open.
    if (session->consentPending) {
        session->respondConsent(false);
        co_return;
    }
    const bool ar = _workspace->arabic;
    // A host whose capture stream is still empty shows no picture yet, so it gets the general
    // wording about ending instead of the one about sharing.
    const bool sharing = session->host && !session->captureStream.empty();
    SessionSheet::Texts texts;
    if (sharing) {
        texts.title = zorv::tr(ar, "Stop sharing your screen?", "إيقاف مشاركة شاشتك؟");
        texts.text = zorv::tr(ar, "The other person will no longer see your screen.",
                              "لن يرى الطرف الآخر شاشتك بعد الآن.");
        texts.destructive = zorv::tr(ar, "Stop sharing", "إيقاف المشاركة");
    } else if (session->host) {
        texts.title = zorv::tr(ar, "End this session?", "إنهاء هذه الجلسة؟");
        texts.text = zorv::tr(ar, "The other person will be told the session ended.",
                              "سيُبلَّغ الطرف الآخر بانتهاء الجلسة.");
        texts.destructive = zorv::tr(ar, "End session", "إنهاء الجلسة");
    } else {
        texts.title = zorv::tr(ar, "End this session?", "إنهاء هذه الجلسة؟");
        texts.text = zorv::tr(ar, "You will stop seeing the other screen.",
                              "ستتوقف عن رؤية الشاشة الأخرى.");
        texts.destructive = zorv::tr(ar, "End session", "إنهاء الجلسة");
    }
    texts.stay = zorv::tr(ar, "Stay in session", "البقاء في الجلسة");
    QPointer<WorkspaceView> self = this;
    QPointer<RemoteSession> asked = session;
    const bool yes = co_await askInSheet(this, texts);
    // The yes holds only for the session that was asked about; if another took its place
    // meanwhile, it is left alone. end() does not take the session off the view: that is the work
    // of closeSession, reached by going back once the session is terminal.
    if (yes && self && self->shown() && asked && self->_session == asked)
        co_await asked->end();
}

QCoro::Task<void> WorkspaceView::askEndOnClose() {
    // The flag keeps a second attempt to close from putting another sheet over the first.
    if (!shown() || !_session || _session->terminal() || _askingEndOnClose)
        co_return;
    // The window stays in sight while it asks: a window that shares the screen is never hidden
    // by a close.
    if (QWidget* win = window()) {
        // raise() alone does not bring back a minimized window, so it is restored first.
        if (win->isMinimized())
            win->showNormal();
        win->raise();
        win->activateWindow();
    }
    const bool ar = _workspace->arabic;
    RemoteSession* session = _session;
    SessionSheet::Texts texts;
    texts.title = zorv::tr(ar, "End the session?", "إنهاء الجلسة؟");
    if (session->host && !session->captureStream.empty())
        texts.text = zorv::tr(ar, "The other person will no longer see your screen.",
                              "لن يرى الطرف الآخر شاشتك بعد الآن.");
    else if (session->host)
        texts.text = zorv::tr(ar, "The other person will be told the session ended.",
                              "سيُبلَّغ الطرف الآخر بانتهاء الجلسة.");
    else
        texts.text = zorv::tr(ar, "You will stop seeing the other screen.",
                              "ستتوقف عن رؤية الشاشة الأخرى.");
    texts.destructive = zorv::tr(ar, "End session", "إنهاء الجلسة");
    texts.stay = zorv::tr(ar, "Keep session open", "إبقاء الجلسة مفتوحة");
    QPointer<WorkspaceView> self = this;
    QPointer<RemoteSession> asked = session;
    // Set before the wait and cleared after either answer. If it stayed set, later closes would
    // return early without asking.
    _askingEndOnClose = true;
    const bool yes = co_await askInSheet(this, texts);
    if (!self)
        co_return;
    self->_askingEndOnClose = false;
    // The session may have ended by itself while the sheet was up; then there is nothing left to
    // end.
    if (yes && self->shown() && asked && self->_session == asked && !asked->terminal())
        co_await asked->end();
}

// Ends the session, settles an unsaved recording, leaves full screen and only then takes the
// session off the view. After each wait it tests that the same session is still open, so when two
// closes overlap, the one that comes second stops there.
QCoro::Task<void> WorkspaceView::closeSession() {
    if (!_session)
        co_return;
    QPointer<WorkspaceView> self = this;
    QPointer<RemoteSession> session = _session;
    // A session whose end() fails, as on a lost connection, must still be closable, so the error
    // is dropped.
    try {
        co_await session->end();
    } catch (...) {
    }
    if (!self || !self->shown() || !session || self->_session != session)
        co_return;
    if (sessionHoldsUnsavedRecording(*session)) {
        const bool ar = self->_workspace->arabic;
        const bool discard = co_await askKeepRecording(self, ar);
        // Unless the user agrees to discard the recording, the ended session stays on screen with
        // the recording still in it.
        if (!discard || !self || !self->shown() || !session || self->_session != session)
            co_return;
    }
    // Only full screen noted in this flag is undone. The window may have left it by other means,
    // so its state is tested separately, and the flag is cleared either way.
    if (self->_appFullscreen) {
        if (QWidget* win = self->window(); win && win->isFullScreen())
            win->showNormal();
        self->_appFullscreen = false;
    }
    // Leaving full screen can deliver window events that run other code, so the session is
    // compared once more.
    if (!self->shown() || self->_session != session)
        co_return;
    // The view lets go first, so it does not redraw around a disposed session. discardSession
    // calls end() again, so end() must bear a second call.
    self->setOpenSession(nullptr);
    self->discardSession(session);
    // Not awaited, so the session disappears at once and the lists catch up later.
    if (self->_workspace->user)
        async::spawn(self->_workspace->refresh(), "refresh after session");
}

// ---- sessions handed in by the background services ----

void WorkspaceView::setAsideEndedAgentSession() {
    // Acts only on the session that watchAgentSession marked as ended and left up for its summary.
    // Another open session is not touched.
    if (!_session || _session != _endedAgentSession.data())
        return;
    RemoteSession* ended = _session;
    _endedAgentSession.clear();
    setOpenSession(nullptr);
    discardSession(ended);
}

void WorkspaceView::takeAgentSession(RemoteSession* session) {
    if (!session)
        return;
    // The summary makes room only when the newcomer can be taken. With the view hidden or a switch
    // under way the new session is discarded below, and the summary would be lost for nothing.
    if (shown() && !_workspace->switching)
        setAsideEndedAgentSession();
    if (!shown() || _session || _workspace->switching) {
        discardSession(session);
        return;
    }
    // Reached only for an accepted session, so a discarded one is neither attached nor watched.
    HostShell::instance().attach(session);
    watchAgentSession(session);
    setOpenSession(session);
}

void WorkspaceView::watchAgentSession(RemoteSession* session) {
    QPointer<WorkspaceView> self = this;
    QPointer<RemoteSession> watched = session;
    // The lambda needs the connection to disconnect itself, but connect() returns it only after
    // the lambda exists. The shared pointer is captured empty and filled by the assignment.
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(session, &RemoteSession::changed, this, [self, watched, connection] {
        // Once another session, or none, is open, this watch has no further purpose and removes
        // itself.
        if (!self || !watched || self->_session != watched) {
            QObject::disconnect(*connection);
            return;
        }
        // A running or unsaved recording holds the decision back. The connection stays, so the
        // next change tests again.
        if (!watched->terminal() || sessionRecording(*watched) ||
            sessionHoldsUnsavedRecording(*watched))
            return;
        // Disconnected before acting, so later changes cannot decide the same ending twice.
        QObject::disconnect(*connection);
        // Someone was connected while nobody watched: the end summary says who, and for how
        // long, until the owner closes it or the next anytime session takes its place. A
        // session nobody joined goes away by itself.
        if (watched->connectedAt) {
            self->_endedAgentSession = watched.data();
            return;
        }
        // After the next frame is drawn.
        QTimer::singleShot(16, self, [self, watched] {
            // The owner may have closed the session in the meantime, so it is compared again. With
            // the view as context, the timer does not fire once the view is destroyed.
            if (self && watched && self->_session == watched)
                async::spawn(self->closeSession(), "close ended agent session");
        });
    });
}

// Passes the same gate as takeAgentSession, including making room for itself, but the session is
// neither attached to the host shell nor watched, so nothing here closes it when it ends.
void WorkspaceView::takeInboxSession(RemoteSession* session) {
    if (!session)
        return;
    if (shown() && !_workspace->switching)
        setAsideEndedAgentSession();
    if (!shown() || _session || _workspace->switching) {
        discardSession(session);
        return;
    }
    setOpenSession(session);
}

}  // namespace zorv
