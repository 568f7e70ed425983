// The devices page's card "Connect to this device anytime": anytime access to this computer on
// or off, what helpers may do and see, whether it locks when a session ends, the people who may
// connect and the one-time code for the before-sign-in service. It writes the server's host
// record, the agent's settings and, over the host channel, the device key and a restart cancel;
// it never starts a session itself.
#pragma once

#include <QCoroTask>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;
class InlineNotice;
class ErrorState;
class LoadingState;

namespace zorv {

class DeviceAccess;
class UnattendedAgent;
class Workspace;

class UnattendedPane : public QWidget {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using Approved = std::map<std::string, std::string>;
    enum class ScreenScope { all, one, previouslyApproved };

    // The edited and last-read values, in the order the pane keeps them.
    struct State {
        std::vector<std::pair<std::string, QString>> displays;
        bool busy = false;
        bool enabled = false, control = false, reboot = false;
        bool savedEnabled = false, savedControl = false, savedReboot = false;
        bool lockOnEnd = true, savedLockOnEnd = true;
        bool clipboard = false, savedClipboard = false;
        bool serviceMode = false;
        bool seeded = false;
        ScreenScope scope = ScreenScope::all, savedScope = ScreenScope::all;
        std::optional<std::string> display, savedDisplay;
        std::optional<QString> error;
    };

    // The key the devices page builds it under: a change of server, device or user makes a
    // new pane.
    static QString key(const Workspace& workspace);

    UnattendedPane(Workspace& workspace, DeviceAccess& access, UnattendedAgent& agent,
                   QWidget* parent = nullptr);
    ~UnattendedPane() override;

    const State& state() const { return _s; }
    bool unsaved() const;
    // Edits of the user's own; `unsaved` also counts a server record the agent does not follow.
    bool edited() const;

    // The pane's actions; each runs through `run` (busy, error notice).
    void accessChanged();
    QCoro::Task<void> run(std::function<QCoro::Task<void>()> action);
    QCoro::Task<void> reload();
    QCoro::Task<void> chooseDisplay();
    QCoro::Task<void> save();
    QCoro::Task<void> cancelRestart();
    // People who can connect and the before-sign-in code (unattended_pane_people.cpp).
    QCoro::Task<void> addPerson();
    QCoro::Task<void> removePerson(Json grant, QString name);
    QCoro::Task<void> prepareService();
    // The grants of this device, in the server's order.
    std::vector<Json> deviceGrants() const;
    // The name a grant's person goes by: the member's "name", else "Team member".
    QString personName(const Json& grant) const;
    // "Can control · until 3 Mar 2027" and the like.
    QString grantLine(const Json& grant) const;

private:
    void changed();
    void build();
    void buildPeople(QVBoxLayout* column);
    void refreshPeople();
    void setScope(ScreenScope scope);
    bool shown() const;
    bool ar() const;
    std::string deviceId() const;
    // Starts an action through `run` unless one is running.
    void start(std::function<QCoro::Task<void>()> action);

    QPointer<Workspace> _workspace;
    QPointer<DeviceAccess> _access;
    UnattendedAgent* _agent;
    QPointer<QObject> _agentNotifier;
    State _s;
    bool _alive = true;
    bool _disposed = false;

    // The not-loaded placeholders and the loaded column.
    LoadingState* _loading;
    ErrorState* _loadError;
    QWidget* _loaded;
    QLabel* _title;
    QLabel* _about;
    QCheckBox* _switch;
    QLabel* _serviceNote;
    QWidget* _options;
    QLabel* _scopeLabel;
    QComboBox* _scopeBox;
    QLabel* _allHint;
    QWidget* _chooseRow;
    QLabel* _chooseStatus;
    QPushButton* _chooseButton;
    QLabel* _screenLabel;
    QComboBox* _screenBox;
    QCheckBox* _controlBox;
    QCheckBox* _clipboardBox;
    QCheckBox* _lockBox;
    QLabel* _lockNote;
    QCheckBox* _rebootBox;
    QLabel* _rebootNote;
    InlineNotice* _errorNotice;
    InlineNotice* _agentNotice;
    QPushButton* _saveButton;
    QLabel* _peopleTitle;
    QPushButton* _addPerson;
    QLabel* _nobody;
    QVBoxLayout* _grantRows;
    std::vector<QWidget*> _grantViews;
    QPushButton* _startupButton;
    QPushButton* _serviceButton;
    QPushButton* _cancelRestart;
};

}  // namespace zorv
