// Setting up an AI client to start the Zorv agent bridge as a local MCP server, and checking an
// agent token against the server. Nothing here stores anything: the configuration and the test
// message leave only through their copy buttons, and a typed token lives only in its field.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <optional>
#include <string>

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QVBoxLayout;
class CopyButton;
class InlineNotice;

namespace zorv {

class Api;
class AppLocalizations;

enum class McpClient { codex, claudeCode };

// The configuration text that makes `client` start the bridge in `folder`'s source tree
// against `server`; none when the folder is not a full path.
std::optional<std::string> mcpClientConfig(McpClient client, const std::string& folder,
                                           const std::string& server);
// "zorv_agt_" followed by exactly 43 base64url characters, once trimmed.
bool isAgentToken(const QString& text);

// What checking an agent token found: the agent's name, or the text to show.
struct AgentTokenCheck {
    std::optional<QString> agentName;
    std::optional<QString> error;
};
// Refuses a token of the wrong form without a request; otherwise asks the server whose it is.
// Never throws.
QCoro::Task<AgentTokenCheck> checkMcpToken(Api& api, QString token, bool arabic);

class McpSetupView : public QWidget {
    Q_OBJECT

public:
    McpSetupView(const AppLocalizations& texts, Api& api, QWidget* parent = nullptr);
    QLineEdit* folderField() const { return _folderField; }
    // The copy button of the configuration, shown only while there is one.
    CopyButton* copyConfiguration() const { return _copy; }

private:
    void rebuild();

    bool _arabic;
    Api* _api;
    QString _folder;
    McpClient _client = McpClient::codex;
    QComboBox* _clientChoice;
    QLineEdit* _folderField;
    QLabel* _folderError;
    QLabel* _where;
    CopyButton* _copy;
};

class McpTokenCheckDialog : public QWidget {
    Q_OBJECT

public:
    McpTokenCheckDialog(Api& api, const AppLocalizations& texts,
                        std::optional<QString> token = std::nullopt, QWidget* parent = nullptr);
    QCoro::Task<void> check();
    QLineEdit* tokenField() const { return _token; }
    const std::optional<QString>& agentName() const { return _agentName; }
    const std::optional<QString>& error() const { return _error; }
    bool busy() const { return _busy; }

Q_SIGNALS:
    void finished();

private:
    void update();

    Api* _api;
    bool _arabic;
    QLineEdit* _token;
    bool _busy = false;
    std::optional<QString> _agentName;
    std::optional<QString> _error;
    InlineNotice* _errorNotice;
    InlineNotice* _accepted;
    QProgressBar* _progress;
    QPushButton* _run;
};

// Opens the check over the window of `context`, with `token` filled in when given.
void openMcpTokenCheck(QWidget* context, Api& api, bool arabic,
                       std::optional<QString> token = std::nullopt);

}  // namespace zorv
