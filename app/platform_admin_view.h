// The platform operator console: the settings page's "Platform administration" entry, shown
// only to accounts the server calls eligible, and the console it opens. The console is locked
// until the operator unlocks it with a reason and a current authenticator code; the server
// grants a period that ends at an instant it names. Every call goes through
// `Api::platformAdministration`, and every result is applied only for the sign-in (server and
// token) the view was made for.
#pragma once

#include <QPointer>
#include <QTimer>
#include <QVariant>
#include <QWidget>

#include <QCoroTask>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

class QButtonGroup;
class QComboBox;
class QLabel;
class QLineEdit;
class QProgressBar;
class QPushButton;
class QStackedLayout;
class QToolButton;
class QVBoxLayout;
class DialogRoute;
class InlineNotice;
class ListRow;
class RowGroup;

namespace zorv {

class Api;
class Workspace;
struct ApiException;

// Who is signed in where: a change of either half is another sign-in.
struct SignInSubject {
    std::string server;
    std::optional<std::string> token;
    bool operator==(const SignInSubject&) const = default;
    static SignInSubject of(const Api& api);
};

// The labels of plan keys ("none", "free", "solo", "team"; others unchanged).
QString platformPlanName(const std::string& key, bool arabic);

// The settings page's entry: one row while the status read for this sign-in says "eligible".
class PlatformAdminEntry : public QWidget {
    Q_OBJECT
public:
    explicit PlatformAdminEntry(Workspace& workspace, QWidget* parent = nullptr);
    // Reads the status again when the sign-in is another than the one it was read for.
    void refresh();
    bool offered() const;

private:
    QCoro::Task<void> _readStatus(int generation);
    void update();

    QPointer<Workspace> _workspace;
    ListRow* _row;
    bool _arabic;
    SignInSubject _subject;
    std::optional<nlohmann::ordered_json> _status;
    int _generation = 0;
    RowGroup* _group;
};

enum class PlatformSection { overview, workspaces, accounts };

// A confirmation shown while the console is unlocked; once it is not, the choice is replaced by
// the unavailable notice, so nothing chosen in an expired period is sent.
class ProtectedConfirmation : public QWidget {
    Q_OBJECT
public:
    ProtectedConfirmation(QWidget* content, bool arabic, QWidget* parent = nullptr);
    void expire();
    bool expired() const;
Q_SIGNALS:
    void done(const QVariant& result);

private:
    QStackedLayout* _pages;
};

// "Revoke sign-ins": done with the chosen reason key, or nothing on "Cancel".
class RevokeDialog : public QWidget {
    Q_OBJECT
public:
    RevokeDialog(const std::string& accountId, bool arabic, QWidget* parent = nullptr);
Q_SIGNALS:
    void done(const QVariant& result);

private:
    std::optional<std::string> _reason;
};

// "Change managed plan": done with [plan, reason], or nothing on "Cancel".
class PlanDialog : public QWidget {
    Q_OBJECT
public:
    PlanDialog(const QString& workspaceName, std::string currentPlan, bool arabic,
               QWidget* parent = nullptr);
Q_SIGNALS:
    void done(const QVariant& result);

private:
    void update();
    std::string _current;
    std::string _plan;
    std::optional<std::string> _reason;
    QPushButton* _confirm;
};

class PlatformAdminPanel : public QWidget {
    Q_OBJECT
public:
    using Json = nlohmann::ordered_json;
    using Action = std::function<QCoro::Task<void>()>;

    enum class State { checking, unknown, unavailable, needsAuthenticator, locked, unlocked };

    explicit PlatformAdminPanel(Workspace& workspace, QWidget* parent = nullptr);
    ~PlatformAdminPanel() override;

    // The close of the console: stops listening, cancels the period's timer and, when it was
    // unlocked, sends the lock without waiting. Safe to repeat.
    void closeConsole();

    State state() const;
    PlatformSection section() const { return _section; }
    const std::vector<Json>& rows() const { return _rows; }
    const std::optional<Json>& overview() const { return _overview; }
    const std::optional<std::string>& cursor() const { return _cursor; }
    const std::optional<QString>& error() const { return _error; }
    const std::optional<QString>& notice() const { return _notice; }
    bool busy() const { return _busy; }
    QPushButton* lockButton() const { return _lockButton; }
    QPushButton* unlockButton() const { return _unlockButton; }

    QCoro::Task<void> _run(Action action);
    QCoro::Task<void> _readStatus();
    QCoro::Task<void> _unlock();
    QCoro::Task<void> _lock();
    QCoro::Task<void> _load(bool append = false);
    QCoro::Task<void> _find();
    QCoro::Task<void> _changeSection(PlatformSection section);
    QCoro::Task<void> _revokeSignIns(Json account);
    QCoro::Task<void> _changePlan(Json workspace);
    // Shows `content` (which emits done(QVariant)) over the window and gives its result.
    QCoro::Task<QVariant> _protectConfirmation(QWidget* content);
    void _clearElevation();
    void _startElevation(const Json& expiresAt);
    void _sessionChanged();
    bool _sameSession() const;
    bool _unlocked() const;
    bool _hasResult() const;

private:
    void handle(const ApiException& failure);
    void build();
    void refresh();
    void rebuildRows();
    QWidget* workspaceRow(const Json& row);
    QWidget* accountRow(const Json& row);
    bool arabic() const;

    QPointer<Workspace> _workspace;
    Api* _api;
    SignInSubject _subject;
    PlatformSection _section = PlatformSection::overview;
    std::optional<bool> _eligible;
    bool _enrolled = false;
    bool _busy = false;
    bool _closed = false;
    std::optional<std::string> _reason;
    std::optional<std::int64_t> _expiresAt;
    QTimer _timer;
    std::optional<Json> _overview;
    std::vector<Json> _rows;
    std::optional<std::string> _cursor;
    std::string _query;
    std::optional<QString> _notice, _error;
    QPointer<ProtectedConfirmation> _protected;
    QPointer<DialogRoute> _protectedRoute;

    QPushButton *_lockButton, *_unlockButton;
    QProgressBar* _progress;
    InlineNotice *_errorBox, *_noticeBox, *_needsAuthenticator;
    QLabel* _unavailable;
    QPushButton* _refreshStatus;
    QWidget *_lockedContent, *_openContent;
    QComboBox* _unlockReason;
    QLineEdit* _code;
    QLabel* _until;
    QToolButton* _reload;
    QButtonGroup* _sections;
    RowGroup* _overviewRows;
    QWidget* _searchRow;
    QLineEdit* _search;
    QToolButton* _searchButton;
    RowGroup* _list;
    QLabel* _noResults;
    QPushButton *_loadMore, *_refreshContent;
    std::vector<Json> _shownRows;
    PlatformSection _shownSection = PlatformSection::overview;
};

// Opens the console over the window of `context` as the tool panel "Platform administration".
DialogRoute* openPlatformAdmin(QWidget* context, Workspace& workspace);

}  // namespace zorv
