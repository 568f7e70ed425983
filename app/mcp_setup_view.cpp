/*
 * Builds the text that makes an AI client launch the agent bridge, and checks an agent token
 * against the server. In the setup view the client choice and the folder field both lead to
 * rebuild(), which asks mcpClientConfig for the text and shows either the copy button or a path
 * error. The token dialog runs its check as a coroutine: the form is tested locally, then
 * checkMcpToken asks the server and turns the outcome into an agent name or an error text. The
 * dialog's widgets are derived from its busy flag, name and error, so a change to these needs a
 * call to update() afterwards.
 */
#include "app/mcp_setup_view.h"

#include <QComboBox>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>

#include "app/agent_protocol.h"
#include "app/api.h"
#include "app/pages/common.h"
#include "app/state.h"
#include "app/l10n/text_pair.h"
#include "app/labels.h"
#include "app/native.h"
#include "app/team_settings_panes.h"
#include "app/tool_panel.h"
#include "app/widgets.h"

namespace zorv {

namespace {

// A JSON string literal; the folder holds no control characters by then.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        // The text a"b comes out as "a\"b". TOML basic strings use the same two escapes, so the
        // Codex text can share this function.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// Accepts a letter, a colon and a separator, as in C:/ or C:\, the latter only without slashOnly.
// C: and C:work fail, because Windows resolves them against the drive's current folder.
bool driveStart(const std::string& s, bool slashOnly) {
    if (s.size() < 3 || !std::isalpha(static_cast<unsigned char>(s[0])) || s[1] != ':')
        return false;
    return s[2] == '/' || (!slashOnly && s[2] == '\\');
}

}  // namespace

std::optional<std::string> mcpClientConfig(McpClient client, const std::string& folder,
                                           const std::string& server) {
    std::string path = QString::fromStdString(folder).trimmed().toStdString();
    // Only Windows forms are converted: C:\a\b becomes C:/a/b and \\host\share becomes
    // //host/share. In /home/a\b the backslash is a legal part of a name, so it stays and is
    // escaped by quoted().
    if (driveStart(path, false) || path.rfind("\\\\", 0) == 0)
        std::replace(path.begin(), path.end(), '\\', '/');
    // A converted share passes through its leading slash. Empty text, ~/zorv and src/zorv are
    // refused, since the client may start the bridge from a different working folder.
    if (!driveStart(path, true) && (path.empty() || path[0] != '/'))
        return std::nullopt;
    // Read as unsigned, because UTF-8 bytes above 127 could otherwise be negative and count as
    // control characters. quoted() depends on this loop, as it does not escape such characters
    // itself.
    for (unsigned char c : path)
        if (c < 32 || c == 127)
            return std::nullopt;
    // Keeps the join below to one slash: /src/zorv// gives /src/zorv/apps/agent-bridge. The root /
    // shrinks to nothing and still yields /apps/agent-bridge, and C:/ yields C:/apps/agent-bridge.
    while (!path.empty() && path.back() == '/')
        path.pop_back();
    const std::string bridge = path + "/apps/agent-bridge";
    const std::string cli = quoted(bridge + "/node_modules/tsx/dist/cli.mjs");
    const std::string mcp = quoted(bridge + "/src/mcp.ts");
    // The token is only named, in env_vars, so the copied text never contains it; the client
    // passes it on from its own environment. The server address is written out.
    if (client == McpClient::codex) {
        return "[mcp_servers.zorv]\n"
               "command = \"node\"\n"
               "args = [" + cli + "," + mcp + "]\n"
               "env_vars = [\"ZORV_AGENT_TOKEN\"]\n"
               "\n"
               "[mcp_servers.zorv.env]\n"
               "ZORV_SERVER = " + quoted(server);
    }
    // ${ZORV_AGENT_TOKEN} goes into the text literally, for the client to expand when it reads the
    // file.
    return "{\n"
           "  \"mcpServers\": {\n"
           "    \"zorv\": {\n"
           "      \"type\": \"stdio\",\n"
           "      \"command\": \"node\",\n"
           "      \"args\": [\n"
           "        " + cli + ",\n"
           "        " + mcp + "\n"
           "      ],\n"
           "      \"env\": {\n"
           "        \"ZORV_SERVER\": " + quoted(server) + ",\n"
           "        \"ZORV_AGENT_TOKEN\": \"${ZORV_AGENT_TOKEN}\"\n"
           "      }\n"
           "    }\n"
           "  }\n"
           "}";
}

bool isAgentToken(const QString& text) {
    // Compiled once and kept for later calls. The anchors refuse a token embedded in longer text;
    // an accepted one has 9 + 43 = 52 characters.
    static const QRegularExpression form(QStringLiteral("^zorv_agt_[A-Za-z0-9_-]{43}$"));
    return form.match(text.trimmed()).hasMatch();
}

// ---- McpSetupView ----

McpSetupView::McpSetupView(const AppLocalizations& texts, Api& api, QWidget* parent)
    : QWidget(parent), _arabic(texts.localeName() == "ar"), _api(&api) {
    setObjectName(QStringLiteral("mcpSetup"));
    const bool ar = _arabic;
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(10);
    layout->addWidget(panes::heading(zorv::tr(ar, "Connect your AI client", "اربط عميل الذكاء الاصطناعي")));
    const QString clientLabel = zorv::tr(ar, "AI client", "عميل الذكاء الاصطناعي");
    layout->addWidget(plainLabel(clientLabel));
    _clientChoice = panes::choice(clientLabel);
    _clientChoice->addItem(QStringLiteral("Codex"), int(McpClient::codex));
    _clientChoice->addItem(QStringLiteral("Claude Code"), int(McpClient::claudeCode));
    // Connected after both items are added: the first item put into an empty combo box changes its
    // current index, and rebuild() would then use label and button pointers that are not set yet.
    connect(_clientChoice, &QComboBox::currentIndexChanged, this, [this] {
        _client = McpClient(_clientChoice->currentData().toInt());
        rebuild();
    });
    layout->addWidget(_clientChoice, 0, Qt::AlignLeading);
    const QString folderLabel = zorv::tr(ar, "Zorv source folder on your computer", "مجلد مصدر Zorv على حاسوبك");
    layout->addWidget(plainLabel(folderLabel));
    _folderField = new QLineEdit;
    _folderField->setAccessibleName(folderLabel);
    // An example in the form of this system's full paths: a drive folder on Windows, a folder
    // under the home folder elsewhere.
    _folderField->setPlaceholderText(NativeHost::system == "windows"
                                         ? QStringLiteral("C:\\Projects\\zorv")
                                         : QDir::homePath() + QStringLiteral("/Projects/zorv"));
    // A path reads left to right even when the Arabic layout around it is mirrored.
    _folderField->setLayoutDirection(Qt::LeftToRight);
    _folderField->setInputMethodHints(Qt::ImhNoAutoUppercase | Qt::ImhNoPredictiveText);
    // textChanged also fires when code sets the text, so a caller using folderField() updates the
    // configuration just as typing does. The text is kept untrimmed here.
    connect(_folderField, &QLineEdit::textChanged, this, [this](const QString& text) {
        _folder = text;
        rebuild();
    });
    layout->addWidget(_folderField);
    _folderError = plainLabel(zorv::tr(ar, "Enter the full folder path.", "أدخل المسار الكامل للمجلد."));
    setLabelTone(_folderError, ZorvTone::danger);
    layout->addWidget(_folderError);
    _where = panes::smallText({});
    layout->addWidget(_where);
    layout->addWidget(panes::smallText(
        zorv::tr(ar, "Set ZORV_AGENT_TOKEN in the environment that launches your AI client. Restart the client and approve the Zorv MCP server if it asks.",
                 "عيّن ZORV_AGENT_TOKEN في البيئة التي تشغّل عميل الذكاء الاصطناعي. أعد تشغيل العميل ووافق على خادم Zorv MCP إذا طلب ذلك.")));
    _copy = new CopyButton({}, zorv::tr(ar, "Copy MCP configuration", "نسخ إعدادات MCP"));
    layout->addWidget(_copy, 0, Qt::AlignLeading);
    layout->addWidget(panes::heading(zorv::tr(ar, "Test the connection", "اختبر الاتصال")));
    layout->addWidget(panes::smallText(
        zorv::tr(ar, "Paste the test message into a chat in your AI client. It checks the account and scopes without opening a session.",
                 "الصق رسالة الاختبار في محادثة داخل عميل الذكاء الاصطناعي. تتحقق من الحساب والصلاحيات دون فتح جلسة.")));
    auto* row = new QHBoxLayout;
    QPushButton* check = panes::button(zorv::tr(ar, "Check MCP token", "تحقّق من رمز MCP"), "outlined");
    connect(check, &QPushButton::clicked, this, [this] { openMcpTokenCheck(this, *_api, _arabic); });
    row->addWidget(check);
    row->addWidget(new CopyButton(
        QString::fromUtf8(kMcpTestMessage),
        zorv::tr(ar, "Copy test message", "نسخ رسالة الاختبار")));
    row->addStretch(1);
    layout->addLayout(row);
    // Must stay last, since it uses _folderError, _where and _copy. With the folder still empty it
    // hides both the error and the copy button.
    rebuild();
}

void McpSetupView::rebuild() {
    const bool ar = _arabic;
    // Computed anew every time from the client, the folder and the server in force now.
    const auto config = mcpClientConfig(_client, _folder.toStdString(), _api->baseAddress);
    // An untouched field is not an error yet. Spaces alone do show the error, because _folder is
    // not empty while its trimmed path is.
    _folderError->setVisible(!_folder.isEmpty() && !config);
    _where->setText(_client == McpClient::codex
                        ? zorv::tr(ar, "Copy the configuration into ~/.codex/config.toml. Replace the existing mcp_servers.zorv entry if you have one.",
                                   "انسخ الإعدادات إلى ‎~/.codex/config.toml‎. واستبدل مدخل mcp_servers.zorv الموجود إن كان لديك.")
                        : zorv::tr(ar, "Copy the configuration into your project’s .mcp.json. If the file already exists, merge the zorv entry into mcpServers.",
                                   "انسخ الإعدادات إلى ملف ‎.mcp.json‎ في مشروعك. وإن كان الملف موجودًا، فادمج مدخل zorv في mcpServers."));
    _copy->setVisible(config.has_value());
    // Cleared along with hiding, so the button does not keep the text of an earlier valid folder.
    _copy->setTextToCopy(config ? QString::fromStdString(*config) : QString());
}

// ---- McpTokenCheckDialog ----

McpTokenCheckDialog::McpTokenCheckDialog(Api& api, const AppLocalizations& texts,
                                         std::optional<QString> token, QWidget* parent)
    : QWidget(parent), _api(&api), _arabic(texts.localeName() == "ar") {
    setObjectName(QStringLiteral("mcpTokenCheck"));
    const bool ar = _arabic;
    if (ar)
        setLayoutDirection(Qt::RightToLeft);
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(4, 4, 4, 0);
    layout->setSpacing(12);
    QLabel* title = plainLabel(zorv::tr(ar, "Check MCP token", "تحقّق من رمز MCP"));
    setTextStyle(title, ZorvDesign::current().text.titleLarge);
    layout->addWidget(title);
    QLabel* text = plainLabel(zorv::tr(ar, "Check whether your agent token works with this Zorv server. Run the separate test message in your AI client to check its MCP connection.",
                                       "تحقّق مما إذا كان رمز الوكيل يعمل مع خادم Zorv هذا. وشغّل رسالة الاختبار المنفصلة في عميل الذكاء الاصطناعي للتحقق من اتصال MCP."));
    text->setWordWrap(true);
    layout->addWidget(text);
    layout->addWidget(new CopyableText(QString::fromStdString(api.baseAddress), ZorvDesign::current().text.bodyMedium,
                                       Qt::AlignLeft, Qt::LeftToRight));
    _token = new QLineEdit(token.value_or(QString()));
    _token->setPlaceholderText(zorv::tr(ar, "MCP token", "رمز MCP"));
    _token->setAccessibleName(_token->placeholderText());
    _token->setEchoMode(QLineEdit::Password);
    _token->setLayoutDirection(Qt::LeftToRight);
    _token->setInputMethodHints(Qt::ImhSensitiveData | Qt::ImhNoPredictiveText | Qt::ImhNoAutoUppercase);
    // A slot cannot await, so the coroutine is spawned. The button below starts the same check.
    connect(_token, &QLineEdit::returnPressed, this, [this] {
        if (!_busy)
            async::spawn(check(), "McpTokenCheckDialog.check");
    });
    layout->addWidget(_token);
    _errorNotice = new InlineNotice({}, true);
    layout->addWidget(_errorNotice);
    _accepted = new InlineNotice({}, false, ZorvTone::info);
    layout->addWidget(_accepted);
    _progress = new QProgressBar;
    // An empty range makes Qt draw a moving bar without a percentage, as the length of the request
    // is unknown.
    _progress->setRange(0, 0);
    layout->addWidget(_progress);
    const DialogButtons buttons = addDialogButtons(layout, zorv::tr(ar, "Close", "إغلاق"),
                                                   zorv::tr(ar, "Run check", "إجراء الفحص"));
    QPushButton* close = buttons.cancel;
    _run = buttons.confirm;
    // The dialog does not close itself; openMcpTokenCheck connects this signal to the route that
    // shows it.
    connect(close, &QPushButton::clicked, this, [this] { Q_EMIT finished(); });
    connect(_run, &QPushButton::clicked, this, [this] { async::spawn(check(), "McpTokenCheckDialog.check"); });
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(new Pane(body, 24));
    setMinimumWidth(380);
    setMaximumWidth(520);
    update();
}

// Hides QWidget::update() in this class, so an unqualified call here refreshes the state of the
// widgets and does not merely request a repaint.
void McpTokenCheckDialog::update() {
    _token->setEnabled(!_busy);
    _run->setEnabled(!_busy);
    _errorNotice->setVisible(bool(_error));
    if (_error)
        _errorNotice->setMessage(*_error);
    // Must be read before setVisible below, so that the notice is announced only when it goes from
    // hidden to shown. isVisibleTo leaves out whether the dialog itself is on screen. A repeated
    // check is announced again, because check() clears the name and updates before it asks the
    // server.
    const bool wasShown = _accepted->isVisibleTo(this);
    _accepted->setVisible(!_error && _agentName.has_value());
    if (_agentName && !_error) {
        _accepted->setMessage(zorv::tr(_arabic, "Token accepted for %1.", "تم قبول رمز MCP للوكيل %1.").arg(*_agentName));
        if (!wasShown)
            panes::announce(_accepted);
    }
    _progress->setVisible(_busy && !_error && !_agentName);
}

// The token is copied into the coroutine, but api is a reference used across the wait, so the
// caller must keep it alive until the task ends.
QCoro::Task<AgentTokenCheck> checkMcpToken(Api& api, QString token, bool arabic) {
    AgentTokenCheck result;
    const QString trimmed = token.trimmed();
    if (!isAgentToken(trimmed)) {
        result.error = zorv::tr(arabic, "Paste a complete Zorv MCP token.", "الصق رمز Zorv MCP كاملًا.");
        co_return result;
    }
    try {
        const nlohmann::ordered_json reply = co_await api.checkAgentToken(trimmed.toStdString());
        // Only an agent object with a non-empty name counts as acceptance. A reply that lacks
        // either gets the error below, so a successful request alone is not enough.
        if (const auto agent = reply.find("agent"); agent != reply.end() && agent->is_object()) {
            const std::string name = panes::text(*agent, "name");
            if (!name.empty())
                result.agentName = QString::fromStdString(name);
        }
        if (!result.agentName)
            result.error = zorv::tr(arabic, "The server did not return an agent profile.",
                                    "لم يُرجع الخادم ملف تعريف الوكيل.");
    } catch (const ApiException& e) {
        // These two statuses are about the token itself. Others, such as 500, keep their general
        // text so that a server problem is not blamed on the token.
        result.error = e.status == 401 || e.status == 403
                           ? zorv::tr(arabic, "This server rejected the token. Check whether it expired or was revoked.",
                                      "رفض هذا الخادم الرمز. تحقّق مما إذا كانت صلاحيته قد انتهت أو أُلغي.")
                           : errorText(e, arabic);
    } catch (...) {
        // Nothing may escape from here: check() would otherwise end before it resets _busy,
        // leaving the field and the button disabled.
        result.error = errorText(std::current_exception(), arabic);
    }
    co_return result;
}

QCoro::Task<void> McpTokenCheckDialog::check() {
    if (_busy)
        co_return;
    // The dialog can be destroyed while the request runs. The pointer then becomes null, and it is
    // tested after the wait before a member is touched.
    QPointer<McpTokenCheckDialog> self = this;
    const QString token = _token->text().trimmed();
    // Tested before the busy state is entered, so a malformed token gives its error at once. An
    // earlier accepted name is dropped too, as it belonged to another check.
    if (!isAgentToken(token)) {
        _agentName.reset();
        _error = zorv::tr(_arabic, "Paste a complete Zorv MCP token.", "الصق رمز Zorv MCP كاملًا.");
        update();
        co_return;
    }
    // The old result is cleared together with setting the flag, because update() shows the
    // progress bar only when there is neither an error nor a name.
    _busy = true;
    _error.reset();
    _agentName.reset();
    update();
    const AgentTokenCheck result = co_await checkMcpToken(*_api, token, _arabic);
    if (!self)
        co_return;
    _error = result.error;
    _agentName = result.agentName;
    // An accepted token is no longer needed in the field; a refused one stays so that it can be
    // corrected.
    if (_agentName)
        _token->clear();
    _busy = false;
    update();
}

void openMcpTokenCheck(QWidget* context, Api& api, bool arabic, std::optional<QString> token) {
    if (!context)
        return;
    auto* dialog = new McpTokenCheckDialog(api, l10nFor(arabic), std::move(token));
    DialogRoute* route = DialogRoute::open(context, dialog, true);
    // With the route as context object, the connection ends when the route is destroyed, and the
    // captured pointer is not used after that.
    QObject::connect(dialog, &McpTokenCheckDialog::finished, route, [route] { route->close(); });
    dialog->tokenField()->setFocus(Qt::OtherFocusReason);
}

}  // namespace zorv
