// AI Connect: registering AI agents, issuing their one-day MCP tokens (shown once), revoking
// tokens and agents, the MCP client setup, and support instructions to paste into an AI chat.
#pragma once

#include <QPointer>
#include <QWidget>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QCoroTask>
#include <nlohmann/json.hpp>

class QLabel;
class QPlainTextEdit;
class QStackedWidget;
class QTabBar;
class QVBoxLayout;
class CopyButton;

namespace zorv {

class Workspace;

// The text copied for the AI chat: the fixed preamble, two line feeds and the draft.
QString aiInstructions(const QString& task);

class AiConnectView : public QWidget {
    Q_OBJECT

public:
    using Json = nlohmann::ordered_json;
    using Action = std::function<QCoro::Task<void>()>;

    explicit AiConnectView(Workspace& workspace, QWidget* parent = nullptr);

    QCoro::Task<void> loadAgents();
    void refresh();
    QCoro::Task<void> change(Action action);
    QCoro::Task<void> createAgent();
    QCoro::Task<void> issueToken(Json agent);
    QCoro::Task<void> revokeToken(Json agent, Json token);
    QCoro::Task<void> revokeAgent(Json agent);
    void chooseTask(const QString& text);

    bool busy() const { return _busy; }
    const std::optional<QString>& error() const { return _error; }
    // Set once the first load finished: a list, or none when the feature is off.
    const std::optional<std::optional<std::vector<Json>>>& agents() const { return _agents; }
    bool loading() const { return _loading; }
    const QString& task() const { return _task; }
    QPlainTextEdit* composer() const { return _composer; }
    CopyButton* copyInstructions() const { return _copyInstructions; }
    QTabBar* tabs() const { return _tabs; }

private:
    void buildAgents();
    QWidget* agentRow(const Json& agent, bool disabled);

    QPointer<Workspace> _workspace;
    bool _arabic;
    std::optional<std::optional<std::vector<Json>>> _agents;
    std::optional<QString> _agentsError;
    bool _loading = false;
    int _generation = 0;
    bool _busy = false;
    std::optional<QString> _error;
    QString _task;
    std::map<std::string, bool> _expanded;
    QTabBar* _tabs;
    QStackedWidget* _stack;
    QWidget* _agentBlock;
    QVBoxLayout* _agentLayout;
    QPlainTextEdit* _composer;
    QLabel* _counter;
    CopyButton* _copyInstructions;
};

// Only for a signed-in user whose role is not "viewer".
void openAiConnect(QWidget* context, Workspace& workspace);

}  // namespace zorv
