// The shell's background services: the anytime-access agent and the ask-to-share inbox, each
// kept for one server and device id and replaced when that key changes, the ask dialog above
// everything, and the one-time startup-host offer.
#include "app/workspace_view.h"

#include <QBoxLayout>
#include <QPushButton>

#include "app/async.h"
#include "app/host_shell.h"
#include "app/l10n/text_pair.h"
#include "app/native.h"
#include "app/remote_session.h"
#include "app/shell_dialogs.h"
#include "app/state.h"
#include "app/tool_panel.h"
#include "app/unattended_agent.h"
#include "app/widgets.h"
#include "common/json.h"

namespace zorv {

namespace {

// The ask: its title and body as plain text (they come from another account and the server),
// "Decline" and the emphasised "Allow".
class AskCard : public QFrame {
public:
    AskCard(const QString& title, const QString& body, bool arabic) {
        setObjectName(QStringLiteral("shareAskDialog"));
        setAutoFillBackground(true);
        setMaximumWidth(480);
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(24, 24, 24, 16);
        column->setSpacing(12);
        auto* heading = plainLabel({}, this);
        // The style comes before the elision below, which measures with the heading's own font.
        // The limit of 430 fits the inner width: 480 at most, less margins of 24 on both sides, is
        // 432.
        setTextStyle(heading, ZorvDesign::current().text.titleLarge);
        // A long name cannot push the buttons away.
        heading->setText(heading->fontMetrics().elidedText(title, Qt::ElideRight, 430));
        // The full title stays available as tooltip and accessible name when the visible one is
        // cut.
        heading->setToolTip(title);
        heading->setAccessibleName(title);
        column->addWidget(heading);
        // Caps the body at 600 QString characters, so a very long text cannot stretch the wrapped
        // card without limit.
        auto* text = plainLabel(body.left(600), this);
        text->setWordWrap(true);
        column->addWidget(text);
        auto* row = new QHBoxLayout;
        row->addStretch(1);
        decline = new QPushButton(zorv::tr(arabic, "Decline", "رفض"), this);
        decline->setProperty("zorvButton", QStringLiteral("text"));
        allow = new QPushButton(zorv::tr(arabic, "Allow", "السماح"), this);
        row->addWidget(decline);
        row->addWidget(allow);
        column->addLayout(row);
    }
    // Public so that askToShareDialog can tie each button to its answer.
    QPushButton* decline;
    QPushButton* allow;
};

}  // namespace

bool WorkspaceView::busyForServices() const {
    const bool open = _session && _session != _endedAgentSession.data();
    return open || (_workspace && _workspace->switching);
}

// Joins server address and device id, so a change of either gives a new key and makes the sync
// methods replace their service. Without a device id there is no key.
std::optional<std::string> WorkspaceView::serviceKey() const {
    if (!_workspace || !_workspace->deviceId)
        return std::nullopt;
    return _workspace->api.baseAddress + ":" + *_workspace->deviceId;
}

// Brings the agent in line with the workspace and may be called at any time. It is wanted only on
// desktop, with an initialized workspace, a user who is not a viewer, and a device id; otherwise a
// running agent is disposed and none takes its place.
void WorkspaceView::syncHostAgent() {
    if (!shown())
        return;
    const Workspace& w = *_workspace;
    const bool wanted = NativeHost::desktop && w.initialized && w.user &&
                        json::string(*w.user, "role") != "viewer" && w.deviceId;
    const std::optional<std::string> key = wanted ? serviceKey() : std::nullopt;
    // The second test compares the key with what really exists: no key and no agent is settled,
    // but a key without an agent still builds one.
    if (key == _agentKey && (key.has_value() == bool(_agent)))
        return;
    if (_agent)
        _agent->dispose();
    _agent.reset();
    _agentKey = key;
    if (!wanted)
        return;
    // The callbacks hold a guarded pointer because they may run after the view is gone. They then
    // report busy, and a session delivered late is discarded instead of being left without an
    // owner.
    QPointer<WorkspaceView> self = this;
    _agent = std::make_unique<UnattendedAgent>(
        *w.deviceId, [self] { return !self || self->busyForServices(); },
        [self](RemoteSession* session) {
            if (self)
                self->takeAgentSession(session);
            else
                discardSession(session);
        },
        w.api.baseAddress, false, &_workspace->preferences());
    // Policy and signal are set up before initialize starts, so its work already uses the policy
    // and a change it announces reaches the tray.
    _agent->setAddressPolicy(sessionAddressPolicy);
    // The tray says whether anyone may connect at any time.
    connect(_agent.get(), &UnattendedAgent::changed, this, [self] {
        if (self)
            HostShell::instance().setUnattendedEnabled(self->_agent && self->_agent->enabled());
    });
    async::spawn(_agent->initialize(), "UnattendedAgent::initialize");
}

void WorkspaceView::syncShareAsks() {
    if (!shown())
        return;
    Workspace& w = *_workspace;
    // Viewers get an inbox too, though without a device id they never have one here.
    const bool wanted = NativeHost::desktop && w.initialized && w.user && w.deviceId;
    const std::optional<std::string> key = wanted ? serviceKey() : std::nullopt;
    // The inbox is held by a guarded pointer, so if it was destroyed elsewhere the key still
    // matches but the pointer is null, and a new one is built.
    if (key == _inboxKey && (key.has_value() == bool(_inbox)))
        return;
    if (_inbox) {
        _inbox->dispose();
        // Deleted through the event loop, not at once, so a call still running inside the inbox
        // can return first.
        _inbox->deleteLater();
    }
    _inbox = nullptr;
    _inboxKey = key;
    if (!wanted)
        return;
    QPointer<WorkspaceView> self = this;
    // The words depend only on the workspace, so they guard it separately from the view; once it
    // is gone they fall back to the non-Arabic text.
    QPointer<Workspace> ws = _workspace;
    ShareAskInbox::Callbacks callbacks;
    callbacks.words = [ws] { return shareAskWords(ws && ws->arabic); };
    callbacks.ask = [self](Json ask, QPointer<ShareAskClosed> closed)
        -> QCoro::Task<std::optional<bool>> {
        if (!self)
            co_return std::nullopt;
        co_return co_await self->askToShareDialog(std::move(ask), closed);
    };
    callbacks.busy = [self] { return !self || self->busyForServices(); };
    callbacks.notice = [self](const QString& text) {
        if (self)
            self->notice(text);
    };
    callbacks.onSession = [self](RemoteSession* session) {
        if (self)
            self->takeInboxSession(session);
        else
            discardSession(session);
    };
    _inbox = new ShareAskInbox(w, std::move(callbacks), this);
    _inbox->start();
}

// Resolves to true for Allow, false for Decline, and no value when the view is not shown or the
// dialog closes without a choice. Callers must keep no value apart from a refusal. A missing title
// or body becomes an empty text.
QCoro::Task<std::optional<bool>> WorkspaceView::askToShareDialog(Json ask,
                                                                 QPointer<ShareAskClosed> closed) {
    if (!shown())
        co_return std::nullopt;
    const QString title = QString::fromStdString(json::string(ask, "title").value_or(""));
    const QString body = QString::fromStdString(json::string(ask, "body").value_or(""));
    auto* card = new AskCard(title, body, _workspace->arabic);
    // On the root level, above every other screen and dialog.
    QWidget* root = window();
    DialogRoute* route = DialogRoute::open(root ? root : this, card, false);
    route->raise();
    QPointer<DialogRoute> guard = route;
    route->closeOn(card->decline, false);
    route->closeOn(card->allow, true);
    if (closed) {
        // An ask that closed before the dialog opened will not signal for it, so that case is
        // checked first and the route closed directly. Otherwise the connection closes it later;
        // with the route as context it ends together with the route.
        if (closed->fired()) {
            route->close();
        } else {
            QObject::connect(closed, &ShareAskClosed::closed, route, [guard] {
                if (guard)
                    guard->close();
            });
        }
    }
    const QVariant answer = co_await route->closed();
    // An invalid variant means neither button gave the answer; converting it straight to bool
    // would turn it into false and look like Decline.
    if (!answer.isValid())
        co_return std::nullopt;
    co_return answer.toBool();
}

void WorkspaceView::maybeStartupHostEnroll() {
    // Started without waiting for it; a view that is not shown starts nothing, since the enrolment
    // takes this view and its workspace.
    if (shown())
        async::spawn(maybeAutoEnrollStartupHost(this, *_workspace), "startup host enrolment");
}

}  // namespace zorv
