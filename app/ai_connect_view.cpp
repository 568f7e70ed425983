/*
 * Builds the panel where a signed-in user registers AI agents, creates and revokes their tokens,
 * and drafts instructions to paste into an AI chat. Server data moves one way: loadAgents fetches
 * it into `_agents` or `_agentsError`, and buildAgents empties the agent block and draws it again
 * from those members. Creating or revoking something first asks in a dialog, then passes through
 * change, which runs one action at a time and reloads the list afterwards. A dialog or request can
 * outlast the view, so the coroutines hold a QPointer to it across their waits. The drafting tab
 * works without the server and rebuilds its copy text on every edit.
 */
#include "app/ai_connect_view.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTabBar>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/agent_protocol.h"
#include "app/labels.h"
#include "app/mcp_setup_view.h"
#include "app/pages/common.h"
#include "app/state.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/widgets.h"

namespace zorv {

namespace {

using Json = nlohmann::ordered_json;

// Counted in UTF-16 units, as QString::size does, so an emoji outside the basic plane uses two.
// The counter's opening text "0/1200" is a separate literal and has to change along with this
// value.
constexpr int kMaxTask = 1200;

QLabel* wrapped(const QString& text) {
    QLabel* label = plainLabel(text);
    label->setWordWrap(true);
    return label;
}

// The dialog that shows a new MCP token once; it cannot be dismissed by a click outside.
QCoro::Task<void> showMcpToken(QWidget* context, Workspace& workspace, QString token) {
    const bool ar = workspace.arabic;
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("mcpTokenDialog"));
    if (ar)
        card->setLayoutDirection(Qt::RightToLeft);
    QVBoxLayout* layout = nullptr;
    panes::dialogCard(card, layout, zorv::tr(ar, "MCP token", "رمز MCP"));
    layout->addWidget(wrapped(zorv::tr(ar, "Shown once. Pass it to the MCP client as ZORV_AGENT_TOKEN.",
                                       "يظهر مرة واحدة. مرّره إلى عميل MCP باسم ZORV_AGENT_TOKEN.")));
    // The token keeps a left-to-right layout even in an Arabic dialog, since mixed direction would
    // make its characters appear out of order.
    layout->addWidget(new CopyableText(token, ZorvDesign::current().text.bodyMedium, Qt::AlignLeft, Qt::LeftToRight));
    layout->addWidget(new CopyButton(token, zorv::tr(ar, "Copy MCP token", "نسخ رمز MCP")), 0, Qt::AlignLeading);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    QPushButton* check = panes::button(zorv::tr(ar, "Check MCP token", "تحقّق من رمز MCP"), "outlined");
    QPushButton* close = panes::button(zorv::tr(ar, "Close", "إغلاق"));
    buttons->addWidget(check);
    buttons->addWidget(close);
    layout->addLayout(buttons);
    DialogRoute* route = DialogRoute::open(context, card, false);
    Api* api = &workspace.api;
    // With `card` as the receiver, the connection ends when the card is destroyed, so the captured
    // pointer is valid whenever the handler runs. The token dialog is not closed by this click.
    QObject::connect(check, &QPushButton::clicked, card,
                     [card, api, ar, token] { openMcpTokenCheck(card, *api, ar, token); });
    route->closeOn(close);
    close->setFocus(Qt::OtherFocusReason);
    co_await route->closed();
}

// The name dialog of a new agent: the trimmed name, or none.
QCoro::Task<std::optional<QString>> askAgentName(QWidget* context, bool ar) {
    auto* card = new QWidget;
    card->setObjectName(QStringLiteral("newAgentDialog"));
    if (ar)
        card->setLayoutDirection(Qt::RightToLeft);
    QVBoxLayout* layout = nullptr;
    panes::dialogCard(card, layout, zorv::tr(ar, "New AI agent", "وكيل ذكاء اصطناعي جديد"));
    auto* name = new QLineEdit;
    // The same 60 is written into both counter texts below, so the three must change together.
    name->setMaxLength(60);
    name->setPlaceholderText(zorv::tr(ar, "Name", "الاسم"));
    name->setAccessibleName(name->placeholderText());
    layout->addWidget(name);
    QLabel* counter = panes::smallText(QStringLiteral("0/60"));
    counter->setLayoutDirection(Qt::LeftToRight);
    layout->addWidget(counter);
    const DialogButtons buttons = addDialogButtons(layout, zorv::tr(ar, "Cancel", "إلغاء"),
                                                   zorv::tr(ar, "Create agent", "إنشاء وكيل"));
    QPushButton* cancel = buttons.cancel;
    QPushButton* create = buttons.confirm;
    DialogRoute* route = DialogRoute::open(context, card, true);
    QObject::connect(name, &QLineEdit::textChanged, counter,
                     [counter](const QString& text) { counter->setText(QStringLiteral("%1/60").arg(text.size())); });
    route->closeOn(cancel);
    // A name of nothing but spaces leaves the dialog open without a message. Otherwise the trimmed
    // name becomes the result of the route, which the wait below receives.
    QObject::connect(create, &QPushButton::clicked, route, [route, name] {
        const QString trimmed = name->text().trimmed();
        if (!trimmed.isEmpty())
            route->close(trimmed);
    });
    name->setFocus(Qt::OtherFocusReason);
    const QVariant result = co_await route->closed();
    // A dialog closed without a value gives an invalid QVariant, which callers receive as "no
    // name" and treat as a cancel.
    if (!result.isValid())
        co_return std::nullopt;
    co_return result.toString();
}

}  // namespace

// Joins the fixed preamble and the task with one blank line between them. The task is added as it
// is, so trimming and the length limit are the caller's business.
QString aiInstructions(const QString& task) {
    return QString::fromUtf8(kAiInstructionsPreamble) + QStringLiteral("\n\n") + task;
}

// Creates the fixed parts once; later redraws touch only the contents of `_agentBlock`. The
// composer's handler uses `_counter` and `_copyInstructions`, so both exist before it is
// connected.
AiConnectView::AiConnectView(Workspace& workspace, QWidget* parent)
    : QWidget(parent), _workspace(&workspace), _arabic(workspace.arabic) {
    setObjectName(QStringLiteral("aiConnect"));
    const bool ar = _arabic;
    if (ar)
        setLayoutDirection(Qt::RightToLeft);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _tabs = new QTabBar;
    _tabs->addTab(zorv::tr(ar, "Set up MCP", "إعداد MCP"));
    _tabs->addTab(zorv::tr(ar, "Write instructions", "كتابة التعليمات"));
    layout->addWidget(_tabs);
    _stack = new QStackedWidget;
    layout->addWidget(_stack, 1);
    // The tab index is used directly as the page index, so pages must be added to the stack in the
    // same order as the tabs.
    connect(_tabs, &QTabBar::currentChanged, _stack, &QStackedWidget::setCurrentIndex);

    // Set up: both tab bodies stay alive, each with its own scroll position.
    auto* setup = new QWidget;
    auto* setupLayout = new QVBoxLayout(setup);
    setupLayout->setContentsMargins(0, 0, 0, 0);
    setupLayout->setSpacing(12);
    setupLayout->addWidget(wrapped(zorv::tr(ar, "Use the Zorv MCP bridge with a scoped agent token. The person sharing must approve the agent and separately allow control.",
                                            "استخدم جسر Zorv MCP مع رمز وكيل محدود الصلاحيات. يجب أن يوافق الشخص الذي يشارك شاشته على الوكيل، وأن يسمح بالتحكم بشكل منفصل.")));
    // This block stays in place for the life of the view while buildAgents replaces what is inside
    // it. The MCP setup view sits outside it, so a reload of the agents does not reset that part.
    _agentBlock = new QWidget;
    _agentLayout = new QVBoxLayout(_agentBlock);
    _agentLayout->setContentsMargins(0, 0, 0, 0);
    _agentLayout->setSpacing(10);
    setupLayout->addWidget(_agentBlock);
    setupLayout->addWidget(new Divider);
    setupLayout->addWidget(new McpSetupView(l10nFor(ar), workspace.api));
    _stack->addWidget(panes::scrolling(setup));

    auto* instructions = new QWidget;
    auto* taskLayout = new QVBoxLayout(instructions);
    taskLayout->setContentsMargins(0, 0, 0, 0);
    taskLayout->setSpacing(10);
    taskLayout->addWidget(wrapped(zorv::tr(ar, "Describe the support issue here, then copy the instructions into a chat in your connected AI client. Keep passwords, tokens and verification codes out of the draft.",
                                           "صف مشكلة الدعم هنا، ثم انسخ التعليمات إلى محادثة في عميل الذكاء الاصطناعي المتصل. لا تضع كلمات المرور أو رموز الوصول أو رموز التحقق في المسودة.")));
    const QString composerLabel = zorv::tr(ar, "What should the agent help with?", "بماذا يجب أن يساعد الوكيل؟");
    taskLayout->addWidget(plainLabel(composerLabel));
    _composer = new QPlainTextEdit;
    _composer->setAccessibleName(composerLabel);
    _composer->setPlaceholderText(zorv::tr(ar, "Describe what happened, what you expected and what you already tried.",
                                           "صف ما حدث وما كنت تتوقعه وما جرّبته بالفعل."));
    // Room for four lines plus 20 pixels: with a line spacing of 18 that is 18 * 4 + 20 = 92. The
    // height is fixed, so a longer draft scrolls inside the field.
    _composer->setFixedHeight(_composer->fontMetrics().lineSpacing() * 4 + 20);
    taskLayout->addWidget(_composer);
    _counter = panes::smallText(QStringLiteral("0/1200"));
    _counter->setLayoutDirection(Qt::LeftToRight);
    taskLayout->addWidget(_counter, 0, Qt::AlignTrailing);
    auto* chips = new QHBoxLayout;
    const std::pair<TextPair, const char*> presets[] = {
        {TextPair{"Screen freezes", "تجمّد الشاشة"}, kAiPresetScreen},
        {TextPair{"Mouse or keyboard stops", "توقف الفأرة أو لوحة المفاتيح"}, kAiPresetInput},
    };
    // Only the chip's label follows the interface language; the text it inserts is the same in
    // both.
    for (const auto& [label, text] : presets) {
        QPushButton* chip = panes::button(label.pick(ar), "outlined");
        const QString preset = QString::fromUtf8(text);
        connect(chip, &QPushButton::clicked, this, [this, preset] { chooseTask(preset); });
        chips->addWidget(chip);
    }
    chips->addStretch(1);
    taskLayout->addLayout(chips);
    _copyInstructions = new CopyButton({}, zorv::tr(ar, "Copy instructions for AI chat", "نسخ التعليمات لمحادثة الذكاء الاصطناعي"));
    taskLayout->addWidget(_copyInstructions, 0, Qt::AlignLeading);
    // Text over the limit is cut from its end: pasting 1300 characters into an empty field keeps
    // the first 1200. Typing in the middle of a full draft therefore drops its last character and
    // moves the cursor to the end. The blocker keeps setPlainText from calling this handler again
    // from within itself.
    connect(_composer, &QPlainTextEdit::textChanged, this, [this] {
        QString text = _composer->toPlainText();
        if (text.size() > kMaxTask) {
            text.truncate(kMaxTask);
            const QSignalBlocker block(_composer);
            _composer->setPlainText(text);
            _composer->moveCursor(QTextCursor::End);
        }
        _counter->setText(QStringLiteral("%1/%2").arg(text.size()).arg(kMaxTask));
        // The counter shows the untrimmed length while the copied task is trimmed. Three spaces
        // show "3/1200" yet leave the copy button disabled.
        _task = text.trimmed();
        _copyInstructions->setEnabled(!_task.isEmpty());
        _copyInstructions->setTextToCopy(_task.isEmpty() ? QString() : aiInstructions(_task));
    });
    // The handler above has not run yet at this point, so the empty draft needs its disabled state
    // set by hand.
    _copyInstructions->setEnabled(false);
    _stack->addWidget(panes::scrolling(instructions));

    // Draws the waiting state first, so the block has content before any answer arrives.
    buildAgents();
    async::spawn(loadAgents(), "AiConnectDialog.load");
}

// Replaces the whole draft, and setPlainText also clears the undo history, so what was typed
// before cannot be brought back. The same call runs the textChanged handler, which updates the
// counter and enables the copy button.
void AiConnectView::chooseTask(const QString& text) {
    _composer->setPlainText(text);
    _composer->moveCursor(QTextCursor::End);
    _task = text;
    _copyInstructions->setTextToCopy(aiInstructions(_task));
}

// Asks for the configuration first and for the agents only when the feature is on. `list` left
// empty without a failure therefore means "switched off", which differs from a list with no rows.
QCoro::Task<void> AiConnectView::loadAgents() {
    QPointer<AiConnectView> self = this;
    // Loads can overlap, for example when Refresh is pressed in the error notice during a load. If
    // load 1 is still waiting when load 2 starts, `_generation` becomes 2, and load 1 finds 1 != 2
    // on its return and drops its result.
    const int generation = ++_generation;
    _loading = true;
    // Redraws at once so that the buttons go disabled while the previous list stays visible. An
    // earlier load error also stays on screen until this load ends.
    buildAgents();
    std::optional<std::vector<Json>> list;
    std::optional<QString> failure;
    try {
        const Json config = co_await _workspace->api.request("GET", "/api/config");
        const auto features = config.find("features");
        // Only a JSON true switches the feature on; a missing flag, the number 1 or the text
        // "true" counts as off. The is_object test comes first because value() throws on anything
        // that is not an object.
        const bool on = features != config.end() && features->is_object() &&
                        features->value("aiConnect", Json()) == Json(true);
        // If the view was closed during the first request, the second one is not sent.
        if (on && self && _workspace) {
            const Json answer = co_await _workspace->api.request("GET", "/api/agents");
            list = Api::rows(answer, "agents");
        }
    } catch (...) {
        failure = errorText(std::current_exception(), _arabic);
    }
    // Only the newest load may fill the block; a closed dialog takes nothing.
    if (!self || generation != _generation)
        co_return;
    _loading = false;
    _agentsError = failure;
    // `_agents` is an optional inside an optional. This assignment fills the outer one even when
    // `list` is empty, which is how buildAgents tells "feature off" from "not loaded yet". After a
    // failure the old value is kept, though the error notice hides it.
    if (!failure)
        _agents = list;
    buildAgents();
}

// Clears the message of the last failed change. The reload at the end of change calls loadAgents
// directly instead, because going through here would wipe the error it has just stored.
void AiConnectView::refresh() {
    _error.reset();
    async::spawn(loadAgents(), "AiConnectDialog.refresh");
}

// Runs one change and reloads the list; a call made while another is running returns without doing
// anything. `action` must stay a by-value parameter: the callers pass lambda coroutines, whose
// captures live in the closure, and the copy in this frame keeps them alive until the wait ends.
QCoro::Task<void> AiConnectView::change(Action action) {
    if (_busy)
        co_return;
    QPointer<AiConnectView> self = this;
    _busy = true;
    _error.reset();
    buildAgents();
    try {
        co_await action();
    } catch (...) {
        if (self)
            _error = errorText(std::current_exception(), _arabic);
    }
    if (!self)
        co_return;
    _busy = false;
    // Reloads after a failure as well as a success, so the rows again follow the server. There is
    // no redraw between clearing `_busy` and loadAgents setting `_loading`, so the buttons do not
    // flicker to enabled.
    async::spawn(loadAgents(), "AiConnectDialog.reload");
}

// Redraws the block from the members alone, so call it after changing any of them. The order of
// the tests matters: a load error comes first, then "not loaded yet", then "feature off", and only
// after those may the list be dereferenced.
void AiConnectView::buildAgents() {
    panes::clearLayout(_agentLayout);
    const bool ar = _arabic;
    auto refreshButton = [this, ar](bool disabled) {
        QPushButton* b = panes::button(zorv::tr(ar, "Refresh", "تحديث"), "outlined");
        b->setEnabled(!disabled);
        connect(b, &QPushButton::clicked, this, [this] { refresh(); });
        return b;
    };
    if (_agentsError) {
        // This Refresh button stays enabled even during a load, since it is the only control in
        // the block in this state.
        _agentLayout->addWidget(new InlineNotice(*_agentsError, true, {}, refreshButton(false)));
        return;
    }
    if (!_agents) {
        _agentLayout->addWidget(new LoadingState);
        return;
    }
    // Tests the inner optional, not the number of agents; an empty list passes here and gets its
    // own message further down.
    if (!*_agents) {
        _agentLayout->addWidget(new InlineNotice(
            zorv::tr(ar, "AI Connect is unavailable on this Zorv server.", "ميزة AI Connect غير متاحة على خادم Zorv هذا."),
            false, ZorvTone::info));
        return;
    }
    const bool disabled = _busy || _loading;
    // Shows why the last change failed, above the list that was reloaded after it. If that reload
    // failed too, the return above leaves only the load error visible.
    if (_error)
        _agentLayout->addWidget(new InlineNotice(*_error, true));
    _agentLayout->addWidget(panes::heading(zorv::tr(ar, "Install the local bridge", "ثبّت الجسر المحلي")));
    _agentLayout->addWidget(wrapped(zorv::tr(ar, "On the computer where you use your AI client, install Node.js 26 and Chrome. Open the Zorv source folder from your administrator and run these commands once in its root.",
                                             "على الحاسوب الذي تستخدم فيه عميل الذكاء الاصطناعي، ثبّت Node.js 26 وChrome. افتح مجلد مصدر Zorv الذي يقدّمه المسؤول وشغّل هذه الأوامر مرة واحدة في جذره.")));
    QFont mono(QStringLiteral("monospace"));
    // The hint lets Qt choose another fixed-width font where no family has the name "monospace".
    mono.setStyleHint(QFont::Monospace);
    auto* commands = new CopyableText(QStringLiteral("npm --prefix server ci\nnpm --prefix apps/agent-bridge ci"),
                                      ZorvDesign::current().text.bodyMedium, Qt::AlignLeft, Qt::LeftToRight);
    commands->setFont(mono);
    _agentLayout->addWidget(commands);
    _agentLayout->addWidget(new Divider);
    _agentLayout->addWidget(panes::heading(zorv::tr(ar, "Create an agent and token", "أنشئ وكيلًا ورمز MCP")));
    _agentLayout->addWidget(wrapped(zorv::tr(ar, "Create an agent or expand one of yours to create a one-day MCP token. The person sharing uses the desktop Zorv app to accept and verify an attended session.",
                                             "أنشئ وكيلًا أو وسّع أحد وكلائك لإنشاء رمز MCP صالح ليوم واحد. ويستخدم الشخص الذي يشارك شاشته تطبيق Zorv لسطح المكتب لقبول جلسة بحضور المضيف والتحقق منها.")));
    auto* buttons = new QHBoxLayout;
    QPushButton* create = panes::button(zorv::tr(ar, "Create agent", "إنشاء وكيل"));
    create->setEnabled(!disabled);
    connect(create, &QPushButton::clicked, this, [this] { async::spawn(createAgent(), "AiConnectDialog.createAgent"); });
    buttons->addWidget(create);
    buttons->addWidget(refreshButton(disabled));
    buttons->addStretch(1);
    _agentLayout->addLayout(buttons);
    if ((*_agents)->empty()) {
        _agentLayout->addWidget(plainLabel(zorv::tr(ar, "No agents are registered.", "لا يوجد وكلاء مسجلون.")));
        return;
    }
    QList<QWidget*> rows;
    for (const Json& agent : **_agents)
        rows << agentRow(agent, disabled);
    _agentLayout->addWidget(new RowGroup(rows));
}

// Gives the user's own active agents a row that expands to tokens and actions, and the others a
// plain row with a status. An own agent that has been revoked also gets the plain row, so nothing
// more can be done to it here.
QWidget* AiConnectView::agentRow(const Json& agent, bool disabled) {
    const bool ar = _arabic;
    const std::string me = _workspace && _workspace->user ? panes::text(*_workspace->user, "id") : std::string();
    const auto delegator = agent.find("delegator");
    const bool hasDelegator = delegator != agent.end() && delegator->is_object();
    const bool active = agent.value("active", Json()) == Json(true);
    // The test for an empty `me` matters when nobody is signed in: without it, a delegator with an
    // empty id would count as the user.
    const bool own = active && hasDelegator && !me.empty() && panes::text(*delegator, "id") == me;
    const QString name = QString::fromStdString(panes::text(agent, "name"));
    if (!own) {
        auto* row = new ListRow(name);
        row->setLeading(plainLabel(QStringLiteral("🤖")));
        row->setSubtitle(hasDelegator ? QString::fromStdString(panes::text(*delegator, "name")) : QString());
        row->setStatus(active ? new StatusPill(zorv::tr(ar, "Active", "نشط"), false, ZorvTone::success)
                              : new StatusPill(zorv::tr(ar, "Revoked", "ملغى"), false, ZorvTone::neutral));
        return row;
    }
    const std::string id = panes::text(agent, "id");
    auto* box = new QWidget;
    auto* layout = new QVBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto* row = new ListRow(name);
    row->setLeading(plainLabel(QStringLiteral("🤖")));
    row->setSubtitle(zorv::tr(ar, "Active", "نشط"));
    row->setOnTap([this, id] {
        // The open state is kept by agent id outside the widgets, so it survives redraws and
        // reloads. An id not seen before reads as false, so the first tap opens the row.
        _expanded[id] = !_expanded[id];
        buildAgents();
    });
    layout->addWidget(row);
    if (_expanded[id]) {
        auto* inner = new QWidget;
        auto* list = new QVBoxLayout(inner);
        list->setContentsMargins(48, 0, 16, 8);
        if (const auto tokens = agent.find("tokens"); tokens != agent.end() && tokens->is_array()) {
            for (const Json& token : *tokens) {
                // An entry that is not an object is skipped, because value() below would throw on
                // it and stop the whole redraw.
                if (!token.is_object())
                    continue;
                auto* tokenRow = new ListRow(QString::fromStdString(panes::text(token, "prefix")) + QStringLiteral("…"));
                tokenRow->titleLabel()->setLayoutDirection(Qt::LeftToRight);
                // Both dates go into one arg call, which fills the markers in a single pass, so a
                // percent sign in the first date cannot be taken for a marker.
                tokenRow->setSubtitle(zorv::tr(ar, "Ends %1. Last used %2.", "ينتهي في %1. آخر استخدام: %2.")
                                          .arg(dateLabel(token.value("expires", Json()), ar),
                                               dateLabel(token.value("lastUsed", Json()), ar)));
                auto* revoke = new QToolButton;
                revoke->setText(QStringLiteral("🗑"));
                revoke->setToolTip(zorv::tr(ar, "Revoke token", "إلغاء رمز MCP"));
                revoke->setAccessibleName(revoke->toolTip());
                revoke->setEnabled(!disabled);
                // Copies both JSON values. The references point into `_agents`, which the next
                // load replaces while a confirmation may still be open.
                connect(revoke, &QToolButton::clicked, this, [this, agent, token] {
                    async::spawn(revokeToken(agent, token), "AiConnectDialog.revokeToken");
                });
                tokenRow->setTrailing(revoke);
                tokenRow->setKeepTrailing(true);
                list->addWidget(tokenRow);
            }
        }
        auto* actions = new QHBoxLayout;
        QPushButton* issue = panes::button(zorv::tr(ar, "Create token", "إنشاء رمز MCP"), "outlined");
        QPushButton* revokeAgentButton = panes::button(zorv::tr(ar, "Revoke agent", "إلغاء الوكيل"), "destructive");
        issue->setEnabled(!disabled);
        revokeAgentButton->setEnabled(!disabled);
        connect(issue, &QPushButton::clicked, this, [this, agent] { async::spawn(issueToken(agent), "AiConnectDialog.issue"); });
        connect(revokeAgentButton, &QPushButton::clicked, this,
                [this, agent] { async::spawn(revokeAgent(agent), "AiConnectDialog.revokeAgent"); });
        actions->addWidget(issue);
        actions->addWidget(revokeAgentButton);
        actions->addStretch(1);
        list->addLayout(actions);
        layout->addWidget(inner);
    }
    return box;
}

// The name is asked for before change is entered, so the other buttons stay usable while that
// dialog is open. The checks after the wait cover a cancelled dialog and a view closed in the
// meantime.
QCoro::Task<void> AiConnectView::createAgent() {
    QPointer<AiConnectView> self = this;
    const std::optional<QString> name = co_await askAgentName(this, _arabic);
    if (!name || !self || !_workspace)
        co_return;
    Workspace* state = _workspace;
    Api* api = &state->api;
    // The inner braces form a key and value pair, so "Helper" gives {"name":"Helper"} and not an
    // array.
    Json body{{"name", name->toStdString()}};
    // This is a function that makes the request, not a request already under way, so nothing is
    // sent until withRecentSignIn calls it.
    std::function<QCoro::Task<Json>()> post = [api, body] { return api->request("POST", "/api/agents", body); };
    Action action = [self, state, post]() -> QCoro::Task<void> {
        co_await withRecentSignIn<Json>(self, *state, post,
                                        TextPair{"Creating the agent", "إنشاء الوكيل"});
    };
    co_await change(std::move(action));
}

// Takes the agent by value, so the coroutine has its own copy while the confirmation is open and
// the list may be replaced.
QCoro::Task<void> AiConnectView::issueToken(Json agent) {
    QPointer<AiConnectView> self = this;
    const bool ar = _arabic;
    const bool confirmed = co_await confirmAction(
        this,
        zorv::tr(ar, "The token can list devices and request attended sessions as this agent. The host still approves sharing and control.",
                 "يمكن لرمز MCP سرد الأجهزة وطلب جلسات بحضور المضيف بصفة هذا الوكيل. ويظل المضيف يوافق على المشاركة والتحكم."),
        zorv::tr(ar, "Create token", "إنشاء رمز MCP"), zorv::tr(ar, "Create one-day MCP token", "إنشاء رمز MCP ليوم واحد"));
    if (!confirmed || !self || !_workspace)
        co_return;
    Workspace* state = _workspace;
    Api* api = &state->api;
    const std::string path = "/api/agents/" + Api::pathSegment(panes::text(agent, "id")) + "/tokens";
    // The lifetime and scopes are fixed here and described in words elsewhere: the confirmation
    // mentions one day, devices and sessions, and the text above the agent list mentions one day.
    // Change them together.
    const Json body = Json::parse(R"({"name":"MCP","scopes":["agent:devices","agent:sessions"],"days":1})");
    std::function<QCoro::Task<Json>()> post = [api, path, body] { return api->request("POST", path, body); };
    Action action = [self, state, post]() -> QCoro::Task<void> {
        const Json reply = co_await withRecentSignIn<Json>(self, *state, post,
                                                           TextPair{"Creating the MCP token", "إنشاء رمز MCP"});
        // A reply without a text token opens no dialog, and change then reloads the list as usual.
        // The type is checked first because get would throw on another type.
        const auto token = reply.find("token");
        // The token dialog is awaited inside the change, so the block stays disabled meanwhile.
        if (self && token != reply.end() && token->is_string())
            co_await showMcpToken(self, *state, QString::fromStdString(token->get<std::string>()));
    };
    co_await change(std::move(action));
}

// Confirms, then deletes by path: agent "a1" and token "t9" give "/api/agents/a1/tokens/t9".
// Unlike creating, revoking does not go through withRecentSignIn.
QCoro::Task<void> AiConnectView::revokeToken(Json agent, Json token) {
    QPointer<AiConnectView> self = this;
    const bool ar = _arabic;
    const bool confirmed = co_await confirmAction(
        this, zorv::tr(ar, "This token will stop working and any sessions opened with it will end.",
                       "سيتوقف هذا الرمز عن العمل وستنتهي أي جلسات فُتحت به."),
        zorv::tr(ar, "Revoke token", "إلغاء رمز MCP"), zorv::tr(ar, "Revoke token", "إلغاء رمز MCP"), true);
    if (!confirmed || !self || !_workspace)
        co_return;
    Api* api = &_workspace->api;
    const std::string path = "/api/agents/" + Api::pathSegment(panes::text(agent, "id")) + "/tokens/" +
                             Api::pathSegment(panes::text(token, "id"));
    // Captures only the Api pointer and the path, so the request does not depend on the view still
    // being open.
    Action action = [api, path]() -> QCoro::Task<void> { co_await api->request("DELETE", path); };
    co_await change(std::move(action));
}

// Works like revokeToken, with a path that ends at the agent. The row is not altered here; it
// changes when the reload brings the agent's new state.
QCoro::Task<void> AiConnectView::revokeAgent(Json agent) {
    QPointer<AiConnectView> self = this;
    const bool ar = _arabic;
    const bool confirmed = co_await confirmAction(
        this, zorv::tr(ar, "This disables the agent and all of its tokens.", "يعطّل هذا الوكيل وكل رموزه."),
        zorv::tr(ar, "Revoke agent", "إلغاء الوكيل"), zorv::tr(ar, "Revoke AI agent", "إلغاء وكيل الذكاء الاصطناعي"), true);
    if (!confirmed || !self || !_workspace)
        co_return;
    Api* api = &_workspace->api;
    const std::string path = "/api/agents/" + Api::pathSegment(panes::text(agent, "id"));
    Action action = [api, path]() -> QCoro::Task<void> { co_await api->request("DELETE", path); };
    co_await change(std::move(action));
}

// Does nothing, and says nothing, without a context widget, when nobody is signed in, or when the
// user's role is "viewer".
void openAiConnect(QWidget* context, Workspace& workspace) {
    if (!context || !workspace.user || panes::text(*workspace.user, "role") == "viewer")
        return;
    auto* panel = new ToolPanel(zorv::tr(workspace.arabic, "AI Connect and MCP", "AI Connect وMCP"),
                                new AiConnectView(workspace), {}, 680, 720);
    // The view sets its own direction, but the panel around it, with the title, needs it set
    // separately.
    if (workspace.arabic)
        panel->setLayoutDirection(Qt::RightToLeft);
    ToolPanel::open(context, panel);
}

}  // namespace zorv
